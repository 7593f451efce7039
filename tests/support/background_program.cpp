/*
 * Starts a program with posix_spawn, with standard input from the null device and standard output
 * and error written to files in a fresh temporary directory. The caller then polls those files and
 * the child's exit state. wait stores the exit status in status_ once the child is reaped. signal
 * and the destructor check it so that a reaped pid is neither signalled nor waited for again. The
 * destructor kills and reaps a child still running, then removes the directory.
 */
#include "support/background_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/test_files.h"

extern char **environ;

namespace halvoren::testing {

namespace fs = std::filesystem;

BackgroundProgram::BackgroundProgram(const fs::path &program, const std::vector<std::string> &args) {
  // mkdtemp replaces the X's in place, hence the writable data() buffer.
  std::string templ = (fs::temp_directory_path() / "halvoren-bg-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of `all`, which stay alive until posix_spawn has returned.
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn reports failure through its return value, not errno, and then no child exists.
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
}

BackgroundProgram::~BackgroundProgram() {
  // Only an unreaped child is killed. SIGKILL cannot be caught, so the blocking waitpid returns.
  if (!status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string BackgroundProgram::out() const { return slurp(dir_ / "out"); }
std::string BackgroundProgram::err() const { return slurp(dir_ / "err"); }

bool BackgroundProgram::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    // Once the program has ended, one last read catches output written just before it exited.
    if (wait(std::chrono::milliseconds(0))) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BackgroundProgram::signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

std::optional<int> BackgroundProgram::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    // Normal exits keep their status. Any other ending, such as death by signal, is stored as -1.
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    else if (std::chrono::steady_clock::now() >= deadline) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace halvoren::testing
