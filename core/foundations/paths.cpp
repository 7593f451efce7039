#include "core/foundations/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/foundations/atomic_file.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {
// Larger than any JSON file the program exchanges with users; keeps a hostile file
// from exhausting memory.
constexpr size_t kMaxJsonFileSize = size_t{256} << 20;

const char *env(const char *name) {
  const char *v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

fs::path user_dir() {
  if (const char *dir = env("ZUNO_HALVORENDIR")) return fs::path(dir);
  if (const char *home = env("HOME")) return fs::path(home) / ".halvoren-zuno";
  return {};
}

void make_dir(const fs::path &path, bool allow_symlink) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  if (!allow_symlink && fs::is_symlink(fs::symlink_status(path, ec)))
    throw std::runtime_error("Dangling link: " + path.string());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw fs::filesystem_error("cannot create directory", path, std::error_code(errno, std::generic_category()));
  // mkdir honours the umask, which can only narrow 0700; this makes it exact.
  if (::chmod(path.c_str(), 0700) != 0)
    throw fs::filesystem_error("cannot set permissions", path, std::error_code(errno, std::generic_category()));
}

fs::path standardize_path(const fs::path &path) {
  fs::path p = path;
  const std::string s = path.string();
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '/')) {
    if (const char *home = env("HOME")) p = fs::path(home) / (s.size() > 2 ? s.substr(2) : std::string());
  }
  return fs::weakly_canonical(fs::absolute(p));
}

void assert_datadir_available(const fs::path &config_path) {
  std::error_code ec;
  if (!config_path.empty() && fs::exists(config_path, ec)) return;
  throw FileNotFoundError("Zuno Halvoren datadir does not exist. Was it deleted while running?\nShould be at " +
                          config_path.string());
}

void assert_file_in_datadir_available(const fs::path &path, const fs::path &config_path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  assert_datadir_available(config_path);
  throw FileNotFoundError("Cannot find file but datadir is there.\nShould be at " + path.string());
}

std::string get_new_wallet_name(const fs::path &folder) {
  for (unsigned n = 1;; ++n) {
    std::string name = "wallet_" + std::to_string(n);
    std::error_code ec;
    // A dangling link holds the name too.
    if (!fs::exists(fs::symlink_status(folder / name, ec))) return name;
  }
}

json::Value read_json_file(const fs::path &path) {
  std::string text;
  try {
    text = read_file(path, kMaxJsonFileSize);
  } catch (const std::exception &e) {
    throw FileImportFailed(e.what());
  }
  try {
    return json::parse(text);
  } catch (const json::JsonError &) {
    throw FileImportFailed("Invalid JSON code.");
  }
}

void write_json_file(const fs::path &path, const json::Value &data) {
  try {
    json::DumpOptions opts;
    opts.indent = 4;
    opts.sort_keys = true;
    write_file_atomically(path, json::dump(data, opts), 0600);
  } catch (const std::exception &e) {
    throw FileExportFailed(e.what());
  }
}

}  // namespace halvoren
