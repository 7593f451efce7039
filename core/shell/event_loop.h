// The one asynchronous event loop of the process, run by the thread "EventLoop".
// Every network task, the RPC server, offline commands and every event-bus callback
// runs on it. Other threads hand work to it with post() or run_sync().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace halvoren {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops and joins
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  boost::asio::io_context &context() { return context_; }
  // Starts the loop thread (named "EventLoop"); runs until stop().
  void start();
  // Ends the loop; waits at most `wait` for the thread. Returns whether it ended.
  bool stop(std::chrono::milliseconds wait = std::chrono::seconds(1));
  bool running() const { return running_.load(); }
  bool in_loop_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  void post(std::function<void()> fn) { boost::asio::post(context_, std::move(fn)); }

  // Runs a coroutine on the loop from another thread and blocks until it ends;
  // its exception is rethrown here.
  template <typename T>
  T run_sync(boost::asio::awaitable<T> task) {
    std::future<T> f = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
    return f.get();
  }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> running_{false};
  std::shared_ptr<std::promise<void>> finished_;
  std::future<void> finished_future_;
};

// The process-wide loop (created on first use, started by the entry point).
EventLoop &event_loop();

// Stops the loop if it was started (waiting at most 1 second), then exits the process.
[[noreturn]] void sys_exit(int code);

}  // namespace halvoren
