// The process-wide event bus: event name -> callbacks. Callbacks always run on the
// event loop, never on the triggering thread, and receive the event name first.
//
// A callback is held by its owner through a shared_ptr; the bus keeps only weak
// references, so a callback whose owner is gone is skipped, even when it was already
// queued on the loop.
#pragma once

#include <any>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace halvoren {

class EventLoop;

using EventArgs = std::vector<std::any>;

struct EventCallback {
  // Exactly one of the two is set.
  std::function<void(const std::string &event, const EventArgs &args)> plain;
  std::function<boost::asio::awaitable<void>(std::string event, EventArgs args)> coroutine;
};

using EventCallbackPtr = std::shared_ptr<EventCallback>;

EventCallbackPtr make_callback(std::function<void(const std::string &, const EventArgs &)> fn);
EventCallbackPtr make_coroutine_callback(std::function<boost::asio::awaitable<void>(std::string, EventArgs)> fn);

class CallbackManager {
 public:
  explicit CallbackManager(EventLoop &loop);
  // Appends the callback to each event's list (twice registered: called twice).
  void register_callback(const EventCallbackPtr &callback, const std::vector<std::string> &events);
  // Removes the callback once from every list that holds it.
  void unregister_callback(const EventCallbackPtr &callback);
  // Queues every callback of the event on the loop in registration order; does not wait.
  // Throws std::logic_error("event loop not running") when the loop is not running.
  void trigger_callback(std::string_view event, EventArgs args = {});

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide bus on the process-wide loop.
CallbackManager &callback_manager();

inline void register_callback(const EventCallbackPtr &cb, const std::vector<std::string> &events) {
  callback_manager().register_callback(cb, events);
}
inline void unregister_callback(const EventCallbackPtr &cb) { callback_manager().unregister_callback(cb); }
inline void trigger_callback(std::string_view event, EventArgs args = {}) {
  callback_manager().trigger_callback(event, std::move(args));
}

}  // namespace halvoren
