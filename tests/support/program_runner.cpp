/*
 * Starts a program as a child process with a chosen standard input, environment and working
 * folder, collects its standard output and error separately, and waits for it. At the time-out it
 * kills the child's whole process group. TempDir gives tests a scratch folder that mkdtemp creates
 * and the destructor removes with everything in it.
 */
#include "support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char **environ;

namespace halvoren::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "halvoren-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards templ holds the name of the
  // folder it created.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

fs::path program_path() { return fs::path(HALVOREN_BINARY_DIR) / "halvoren-zuno"; }

namespace {

// Copies the process environment into a map, then applies the overrides: a value sets the variable
// and an empty optional removes it. Entries without '=' are dropped, and the map yields the result
// sorted by name. For example, PATH=/bin with the override {"PATH": "/x"} gives PATH=/x.
std::vector<std::string> build_env(const RunOptions &options) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto &[key, value] : options.env) {
    if (value) env[key] = *value;
    else env.erase(key);
  }
  std::vector<std::string> out;
  for (const auto &[key, value] : env) out.push_back(key + "=" + value);
  return out;
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run_program(const std::vector<std::string> &args, const RunOptions &options) {
  return run_executable(program_path(), args, options);
}

RunResult run_executable(const fs::path &program, const std::vector<std::string> &args, const RunOptions &options) {
  // in_pipe stays {-1, -1} unless text input is used; the parent later tests in_pipe[0] to decide
  // whether to write.
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  int pty_master = -1, pty_slave = -1;
  if (options.stdin_is_terminal) {
    if (openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else if (options.stdin_text) {
    if (pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = build_env(options);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // setsid makes the child the leader of a new process group, so the time-out's kill(-pid) also
    // reaches any processes it starts.
    setsid();
    if (options.stdin_is_terminal) {
      dup2(pty_slave, 0);
    } else if (options.stdin_text) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Closes inherited descriptors, including the pipe ends already duplicated onto 0 to 2.
    // Without this the child would still hold the write end of its own input pipe and would never
    // see end of input.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // Exit code 127 marks both a failed chdir and a failed execve.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pty_slave >= 0) close(pty_slave);
  if (in_pipe[0] >= 0) {
    close(in_pipe[0]);
    // With SIGPIPE ignored, writing to a child that exits before reading all its input fails and
    // ends the loop, instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    const std::string &text = *options.stdin_text;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of input.
    close(in_pipe[1]);
  }

  RunResult result;
  // Reads are non-blocking, so a read after poll never stalls; EAGAIN just means no data yet.
  set_nonblock(out_pipe[0]);
  set_nonblock(err_pipe[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true, killed = false;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count());
    // The remaining time is recomputed each round. Once it reaches zero the process group is
    // killed and reading stops, leaving exit_code at -1.
    if (ms <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      bool &open_flag = i == 0 ? out_open : err_open;
      // POLLHUP and POLLERR also lead to a read, which returns 0 at end of file and marks that
      // stream closed.
      if (!open_flag || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN) open_flag = false;
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (pty_master >= 0) close(pty_master);
  int status = 0;
  // Waits even after a kill, so the child is always reaped.
  waitpid(pid, &status, 0);
  // Only a normal exit sets exit_code; death by a signal keeps -1.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace halvoren::testing
