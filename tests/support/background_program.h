// A program left running in the background for a test (a server), its output kept in
// files; killed when the test ends if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

class BackgroundProgram {
 public:
  // Starts `program` with `args`; standard input is the null device.
  BackgroundProgram(const std::filesystem::path &program, const std::vector<std::string> &args);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram &) = delete;
  BackgroundProgram &operator=(const BackgroundProgram &) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output contains `text`; false after the time or when the
  // program ended first.
  bool wait_for_output(const std::string &text, std::chrono::milliseconds timeout);
  void signal(int sig) const;
  // The exit status (-1 after a signal), or no value when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

}  // namespace halvoren::testing
