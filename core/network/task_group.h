// Coroutines that live and die together: every task spawned into the group is cancelled
// by cancel(), and join() waits until all have ended. A task's failure is reported to
// the group's handler and ends only that task. Not thread-safe: every call on the loop
// the group was made for.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace halvoren {

class AsyncSignal;

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // `on_error` receives every failure of a task but cancellation.
  static std::shared_ptr<TaskGroup> create(boost::asio::any_io_executor executor,
                                           std::function<void(std::exception_ptr)> on_error = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup &) = delete;
  TaskGroup &operator=(const TaskGroup &) = delete;

  // Starts `task` at once. After cancel(), new tasks are dropped unstarted.
  void spawn(boost::asio::awaitable<void> task);
  // Asks every running task to stop.
  void cancel();
  // True once every task has ended; false when `timeout` passed first.
  boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration timeout);
  bool cancelled() const { return cancelled_; }
  size_t size() const { return tasks_.size(); }

 private:
  TaskGroup(boost::asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_error);
  void finished(std::list<boost::asio::cancellation_signal>::iterator task, std::exception_ptr error);

  boost::asio::any_io_executor executor_;
  std::function<void(std::exception_ptr)> on_error_;
  std::list<boost::asio::cancellation_signal> tasks_;
  std::unique_ptr<AsyncSignal> ended_;
  bool cancelled_ = false;
};

}  // namespace halvoren
