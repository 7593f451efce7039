// Base of long-running worker threads and the periodic jobs they run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/foundations/logging.h"

namespace halvoren {

// One operation, called periodically from the owning thread.
class ThreadJob {
 public:
  virtual ~ThreadJob() = default;
  virtual void run() = 0;
};

class DaemonThread {
 public:
  DaemonThread();
  virtual ~DaemonThread() = default;

  // True while running is set and the thread that created this object is alive.
  bool is_running() const;
  void start_running();
  void stop();

  void add_jobs(const std::vector<std::shared_ptr<ThreadJob>> &jobs);
  void remove_jobs(const std::vector<std::shared_ptr<ThreadJob>> &jobs);
  // Calls each job's run() in list order; a failing job is logged and skipped.
  void run_jobs();

 protected:
  Logger logger_;

 private:
  mutable std::mutex running_lock_;
  bool running_ = false;
  std::shared_ptr<std::atomic<bool>> parent_alive_;
  std::mutex job_lock_;
  std::vector<std::shared_ptr<ThreadJob>> jobs_;
};

// Cleared when the calling thread ends (via a thread-local guard); lets workers notice
// that the thread which created them has gone away.
std::shared_ptr<std::atomic<bool>> current_thread_alive_flag();

}  // namespace halvoren
