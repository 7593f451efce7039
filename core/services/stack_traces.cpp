#include "core/services/stack_traces.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/foundations/logging.h"
#include "core/foundations/throw_trace.h"
#include "core/services/crash_report.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFrames = 128;
constexpr auto kThreadAnswerWait = std::chrono::milliseconds(200);

pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The one capture under way: the target thread and the phase in one word, so a late
// signal for an earlier request can never write into a later one.
enum Phase : uint64_t { kIdle = 0, kRequested = 1, kWriting = 2, kDone = 3 };
uint64_t request_word(pid_t tid, Phase phase) { return (static_cast<uint64_t>(static_cast<uint32_t>(tid)) << 8) | phase; }

struct Capture {
  std::atomic<uint64_t> request{kIdle};
  std::atomic<size_t> count{0};
  void *frames[kMaxFrames];
};
Capture g_capture;
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free);

std::atomic<bool> g_thread_alive{false};
std::mutex g_handler_mutex;
int g_signal = 0;  // set once the handler is installed

// Async-signal-safe only: no allocation, no lock.
void on_capture_signal(int, siginfo_t *, void *) {
  const int saved_errno = errno;
  const pid_t me = this_tid();
  uint64_t expected = request_word(me, kRequested);
  if (g_capture.request.compare_exchange_strong(expected, request_word(me, kWriting))) {
    g_capture.count.store(collect_stack_unlocked(g_capture.frames, kMaxFrames, 1));
    g_capture.request.store(request_word(me, kDone));
  }
  errno = saved_errno;
}

// A real-time signal nobody else handles, with our handler installed for good (a signal
// that arrives late must still find it).
int capture_signal() {
  std::lock_guard lock(g_handler_mutex);
  if (g_signal) return g_signal;
  for (int sig = SIGRTMIN + 3; sig <= SIGRTMAX; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = on_capture_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) continue;
    g_signal = sig;
    return sig;
  }
  throw StackTracesError("no free real-time signal");
}

// The raw stack of thread `tid`, innermost first; empty when it did not answer in time
// (it ended, or blocks the signal).
std::vector<void *> stack_of(pid_t tid, int sig) {
  g_capture.count.store(0);
  g_capture.request.store(request_word(tid, kRequested));
  if (syscall(SYS_tgkill, getpid(), tid, sig) != 0) {
    g_capture.request.store(kIdle);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kThreadAnswerWait;
  while (g_capture.request.load() != request_word(tid, kDone) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t expected = request_word(tid, kRequested);
  if (g_capture.request.compare_exchange_strong(expected, kIdle)) return {};  // withdrawn: no answer
  // Answered, or answering right now: the handler runs to its end without waiting on anything.
  while (g_capture.request.load() != request_word(tid, kDone))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<void *> frames(g_capture.frames, g_capture.frames + std::min(g_capture.count.load(), kMaxFrames));
  g_capture.request.store(kIdle);
  return frames;
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end && *end == '\0' && id > 0) ids.push_back(static_cast<pid_t>(id));
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<size_t>(n);
  }
}

// "<file>.tmp", owner read-only, renamed over `file`.
void replace_file(const fs::path &file, const std::string &data) {
  const fs::path tmp = file.string() + ".tmp";
  ::unlink(tmp.c_str());  // a read-only leftover of an earlier run
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  try {
    write_all(fd, data);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::fchmod(fd, 0400);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + tmp.string());
  }
  ::chmod(file.c_str(), 0400);
}

std::string span(const char *style, std::string_view text) {
  return std::string("<span style=\"") + style + "\">" + html_escape(text) + "</span>";
}

// One line of the plain dump, highlighted.
std::string highlight(const std::string &line) {
  if (line.rfind("#", 0) == 0) return span("color:#408080;font-style:italic", line);
  if (line.rfind("File: \"", 0) == 0) {
    const size_t file_end = line.find("\", line ", 7);
    const size_t in = line.find(", in ", file_end == std::string::npos ? 0 : file_end);
    if (file_end != std::string::npos && in != std::string::npos) {
      return span("color:#008000;font-weight:bold", "File") + ": " +
             span("color:#BA2121", line.substr(6, file_end - 6 + 1)) + ", line " +
             span("color:#666666", line.substr(file_end + 8, in - file_end - 8)) + ", in " +
             span("color:#0000FF", line.substr(in + 5));
    }
  }
  if (line.rfind("  ", 0) == 0) return span("color:#333333", line);
  return html_escape(line);
}

}  // namespace

std::string StackTraces::to_html(const std::string &plain) {
  std::string commented = plain;
  for (size_t at = commented.find("--"); at != std::string::npos; at = commented.find("--", at + 2))
    commented.replace(at, 2, "- -");
  std::string html = "<!--\n" + commented + "-->\n";
  html += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Stack traces</title></head>\n";
  html += "<body style=\"background:#f8f8f8\">\n<pre style=\"font-family:monospace;line-height:125%\">";
  size_t begin = 0;
  while (begin < plain.size()) {
    size_t end = plain.find('\n', begin);
    if (end == std::string::npos) end = plain.size();
    html += highlight(plain.substr(begin, end - begin)) + "\n";
    begin = end + 1;
  }
  html += "</pre>\n</body></html>\n";
  return html;
}

StackTraces::~StackTraces() {
  try {
    if (running()) stop(std::chrono::seconds(5));
  } catch (...) {
  }
  // A thread that outlived its stop is at most finishing one dump.
  if (thread_.joinable()) thread_.join();
}

bool StackTraces::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void StackTraces::start(Options options) {
  std::lock_guard lock(mutex_);
  if (running_) throw StackTracesError("Already tracing.");
  if (g_thread_alive.exchange(true)) throw StackTracesError("Thread already exists!");
  try {
    capture_signal();
    // The unwinder sets itself up on first use, behind a once-flag: do that here, so the
    // signal handler never does it in a thread that may be doing the same.
    void *warm_up[4];
    collect_stack_unlocked(warm_up, 4, 0);
    if (thread_.joinable()) thread_.join();  // an earlier run that ended after a late stop
    options_ = std::move(options);
    stopping_ = false;
    ended_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    running_ = false;
    ended_ = true;
    g_thread_alive = false;
    throw;
  }
}

void StackTraces::stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!running_) throw StackTracesError("Not tracing, cannot stop.");
  running_ = false;
  stopping_ = true;
  wake_.notify_all();
  if (wake_.wait_for(lock, timeout, [this] { return ended_; })) {
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
  }
  // Otherwise the thread ends by itself at its next look at `stopping_`; start() joins it.
}

void StackTraces::run() {
  pthread_setname_np(pthread_self(), std::string(kStackTracesThreadName.substr(0, 15)).c_str());
  setpriority(PRIO_PROCESS, static_cast<id_t>(this_tid()), 19);  // this thread only, on Linux
  {
    std::lock_guard lock(mutex_);
    own_tid_ = this_tid();
  }
  Logger log = get_logger("stacktraces");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    try {
      write_dump();
    } catch (const std::exception &e) {
      log.warning(std::string("stack traces not written: ") + e.what());
    } catch (...) {
    }
    lock.lock();
  }
  ended_ = true;
  g_thread_alive = false;
  wake_.notify_all();
}

void StackTraces::refresh_names() {
  const auto now = std::chrono::steady_clock::now();
  if (!names_.empty() && now - names_read_ < kThreadNamesRefresh) return;
  names_.clear();
  for (pid_t tid : thread_ids()) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) names_[tid] = name;
  }
  names_read_ = now;
}

std::string StackTraces::dump_text() {
  const int sig = capture_signal();
  const pid_t me = this_tid();
  refresh_names();
  std::string text = "# " + local_stamp() + "\n";
  for (pid_t tid : thread_ids()) {
    std::vector<void *> raw = tid == me ? current_stack() : stack_of(tid, sig);
    text += "\n# ThreadID: " + std::to_string(tid);
    std::string name;
    if (tid == me && me == own_tid_) name = std::string(kStackTracesThreadName);
    else if (auto it = names_.find(tid); it != names_.end()) name = it->second;
    if (!name.empty()) text += " (" + name + ")";
    text += "\n";
    std::vector<ResolvedFrame> frames = resolve_frames(raw);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      text += "File: \"" + (it->file.empty() ? std::string("??") : it->file) + "\", line " + std::to_string(it->line) +
              ", in " + it->function + "\n";
      if (!it->source.empty()) text += "  " + it->source + "\n";
    }
  }
  return text;
}

void StackTraces::write_dump() {
  const std::string plain = dump_text();
  replace_file(options_.file, options_.html ? to_html(plain) : plain);
}

// ---- the program's own dumper ----

namespace {
std::mutex g_program_mutex;
StackTraces *g_program = nullptr;  // lives until exit once made
}  // namespace

void start_program_stack_traces(const fs::path &file) {
  std::lock_guard lock(g_program_mutex);
  if (!g_program) g_program = new StackTraces();
  StackTraces::Options options;
  options.file = file;
  g_program->start(std::move(options));
}

void stop_program_stack_traces() {
  std::lock_guard lock(g_program_mutex);
  if (g_program && g_program->running()) g_program->stop(std::chrono::seconds(5));
}

}  // namespace halvoren
