#include "core/shell/event_loop.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/foundations/logging.h"
#include "core/foundations/unhandled_exception.h"

namespace halvoren {

namespace {

// Errors of broken TLS peers are routine and not worth a report.
bool ignorable(const std::string &what) {
  for (const char *prefix : {"SSL handshake", "Fatal read error on", "SSL error in data received"})
    if (what.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() { stop(std::chrono::seconds(5)); }

void EventLoop::start() {
  if (running_.exchange(true)) return;
  work_.emplace(context_.get_executor());
  finished_ = std::make_shared<std::promise<void>>();
  finished_future_ = finished_->get_future();
  thread_ = std::thread([this, finished = finished_] {
    pthread_setname_np(pthread_self(), "EventLoop");
    thread_id_ = std::this_thread::get_id();
    Logger log = get_logger("event_loop");
    while (true) {
      try {
        context_.run();
        break;
      } catch (const std::exception &e) {
        if (!ignorable(e.what())) report_unhandled_exception(std::current_exception(), "unhandled exception in event loop", log);
      } catch (...) {
        report_unhandled_exception(std::current_exception(), "unhandled exception in event loop", log);
      }
    }
    finished->set_value();
  });
}

bool EventLoop::stop(std::chrono::milliseconds wait) {
  if (!running_.exchange(false)) return true;
  work_.reset();
  context_.stop();
  if (in_loop_thread()) {
    thread_.detach();
    return false;
  }
  if (finished_future_.wait_for(wait) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  thread_.detach();  // the process is about to end; do not block on a stuck task
  return false;
}

EventLoop &event_loop() {
  static EventLoop *loop = new EventLoop();  // lives until exit; tasks may still reference it
  return *loop;
}

void sys_exit(int code) {
  EventLoop &loop = event_loop();
  if (loop.running() && !loop.in_loop_thread()) loop.stop(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace halvoren
