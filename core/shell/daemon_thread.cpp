#include "core/shell/daemon_thread.h"

#include <algorithm>
#include <exception>

#include "core/foundations/unhandled_exception.h"

namespace halvoren {

namespace {
struct AliveGuard {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
  ~AliveGuard() { flag->store(false); }
};
}  // namespace

std::shared_ptr<std::atomic<bool>> current_thread_alive_flag() {
  thread_local AliveGuard guard;
  return guard.flag;
}

DaemonThread::DaemonThread() : logger_(get_logger("util.DaemonThread", 'd')), parent_alive_(current_thread_alive_flag()) {}

bool DaemonThread::is_running() const {
  std::lock_guard lock(running_lock_);
  return running_ && parent_alive_->load();
}

void DaemonThread::start_running() {
  std::lock_guard lock(running_lock_);
  running_ = true;
}

void DaemonThread::stop() {
  std::lock_guard lock(running_lock_);
  running_ = false;
}

void DaemonThread::add_jobs(const std::vector<std::shared_ptr<ThreadJob>> &jobs) {
  std::lock_guard lock(job_lock_);
  jobs_.insert(jobs_.end(), jobs.begin(), jobs.end());
}

void DaemonThread::remove_jobs(const std::vector<std::shared_ptr<ThreadJob>> &jobs) {
  std::lock_guard lock(job_lock_);
  for (const auto &job : jobs) {
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
}

void DaemonThread::run_jobs() {
  std::lock_guard lock(job_lock_);
  for (const auto &job : jobs_) {
    try {
      job->run();
    } catch (...) {
      // Nothing above a job sees its failure: the job is skipped, the failure reported.
      report_unhandled_exception(std::current_exception(), "job failed", logger_);
    }
  }
}

}  // namespace halvoren
