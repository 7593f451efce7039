// The stack-trace dumper: a background thread ("StackTracesThread") that writes the
// current stack of every thread of the process to a file at a fixed interval, so a hung
// or slow program can be looked at from outside.
//
// Each thread is interrupted in turn by a real-time signal whose handler only records
// its raw return addresses into a slot prepared beforehand (handlers installed with
// SA_RESTART, and left installed for the life of the process); the names come from
// /proc/self/task/<tid>/comm, re-read at most every 20 seconds. The file is written as
// "<file>.tmp", made read-only for the owner and renamed over the target, so a reader
// never sees half of it. One dumper per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>

namespace halvoren {

class StackTracesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds kStackTracesInterval = std::chrono::seconds(10);
inline constexpr std::chrono::seconds kThreadNamesRefresh{20};
inline constexpr std::string_view kStackTracesThreadName = "StackTracesThread";

class StackTraces {
 public:
  struct Options {
    std::filesystem::path file;  // e.g. "<data dir>/stacktraces.html"
    std::chrono::milliseconds interval = kStackTracesInterval;
    bool html = true;
  };

  StackTraces() = default;
  ~StackTraces();  // stops, waiting at most 5 seconds
  StackTraces(const StackTraces &) = delete;
  StackTraces &operator=(const StackTraces &) = delete;

  // Starts the thread; the first dump is written after one interval. Throws
  // StackTracesError("Already tracing.") when this one runs, ("Thread already exists!")
  // when another dumper's thread is alive, or the reason the signal handler could not be
  // installed.
  void start(Options options);
  // Ends the thread, waiting at most `timeout`. Throws StackTracesError("Not tracing,
  // cannot stop.") when not running.
  void stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running() const;

  // The plain dump of every thread now, stamped with the local time.
  std::string dump_text();
  // The HTML form of a plain dump: the dump inside a comment, then a highlighted copy.
  static std::string to_html(const std::string &plain);

 private:
  void run();
  void write_dump();
  void refresh_names();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stopping_ = false;
  bool ended_ = true;
  std::thread thread_;
  pid_t own_tid_ = 0;
  std::map<pid_t, std::string> names_;
  std::chrono::steady_clock::time_point names_read_{};
};

// The program's own dumper (started by the entry point through shell_services.h).
void start_program_stack_traces(const std::filesystem::path &file);
void stop_program_stack_traces();

}  // namespace halvoren
