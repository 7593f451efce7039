// The per-user data directory and the small file helpers every part of the program
// shares: owner-only directories, wallet names, JSON files written atomically.
#pragma once

#include <filesystem>
#include <string>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"

namespace halvoren {

// A file or directory the program relies on is gone.
class FileNotFoundError : public HalvorenError {
 public:
  explicit FileNotFoundError(const std::string &message) : HalvorenError(message) {}
};

// The base data directory: $ZUNO_HALVORENDIR when set, else $HOME/.halvoren-zuno.
// Empty when neither variable is set (no usable directory).
std::filesystem::path user_dir();

// Creates the directory `path` (one level) with mode 0700 when it is missing. With
// `allow_symlink` false, a dangling symbolic link in its place is refused with
// std::runtime_error("Dangling link: <path>") instead of being followed.
void make_dir(const std::filesystem::path &path, bool allow_symlink = true);

// "~" expanded, made absolute, symbolic links of the existing part resolved.
std::filesystem::path standardize_path(const std::filesystem::path &path);

// Throws FileNotFoundError when the data directory vanished while the program runs.
void assert_datadir_available(const std::filesystem::path &config_path);
// Passes when `path` exists; otherwise checks the data directory as above and then
// throws FileNotFoundError naming the file.
void assert_file_in_datadir_available(const std::filesystem::path &path,
                                      const std::filesystem::path &config_path);

// "wallet_N" with the smallest N >= 1 that is not taken in `folder`.
std::string get_new_wallet_name(const std::filesystem::path &folder);

// Reads a UTF-8 JSON file. FileImportFailed("Invalid JSON code.") when it does not
// parse, FileImportFailed(<reason>) on any other failure.
json::Value read_json_file(const std::filesystem::path &path);
// Writes `data` with an indent of 4 and sorted keys, owner-only, atomically.
// FileExportFailed(<reason>) on failure.
void write_json_file(const std::filesystem::path &path, const json::Value &data);

}  // namespace halvoren
