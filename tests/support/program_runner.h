// Runs the real halvoren-zuno program as a user would, for integration tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally (signal or time-out)
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment variables added to (or, with an empty optional, removed from) the test's own.
  std::map<std::string, std::optional<std::string>> env;
  // Text on standard input; without it standard input is the null device.
  std::optional<std::string> stdin_text;
  // Run with a pseudo-terminal as standard input (for the "not a terminal" checks).
  bool stdin_is_terminal = false;
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 60;
};

// Path of the built program.
std::filesystem::path program_path();

// Runs the program with the arguments and waits for it (killed after the time-out).
RunResult run_program(const std::vector<std::string> &args, const RunOptions &options = {});
// The same for another program, given by its path (such as /usr/bin/curl).
RunResult run_executable(const std::filesystem::path &program, const std::vector<std::string> &args,
                         const RunOptions &options = {});

}  // namespace halvoren::testing
