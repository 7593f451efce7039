#include "core/shell/event_bus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

#include "core/shell/event_loop.h"
#include "core/foundations/logging.h"

namespace halvoren {

EventCallbackPtr make_callback(std::function<void(const std::string &, const EventArgs &)> fn) {
  auto cb = std::make_shared<EventCallback>();
  cb->plain = std::move(fn);
  return cb;
}

EventCallbackPtr make_coroutine_callback(std::function<boost::asio::awaitable<void>(std::string, EventArgs)> fn) {
  auto cb = std::make_shared<EventCallback>();
  cb->coroutine = std::move(fn);
  return cb;
}

struct CallbackManager::Impl {
  explicit Impl(EventLoop &l) : loop(l) {}
  EventLoop &loop;
  std::mutex mutex;  // held only while the table is read or changed
  std::map<std::string, std::vector<std::weak_ptr<EventCallback>>, std::less<>> callbacks;
};

CallbackManager::CallbackManager(EventLoop &loop) : impl_(std::make_shared<Impl>(loop)) {}

void CallbackManager::register_callback(const EventCallbackPtr &callback, const std::vector<std::string> &events) {
  std::lock_guard lock(impl_->mutex);
  for (const auto &event : events) impl_->callbacks[event].push_back(callback);
}

void CallbackManager::unregister_callback(const EventCallbackPtr &callback) {
  std::lock_guard lock(impl_->mutex);
  for (auto &[event, list] : impl_->callbacks) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->owner_before(callback) && !callback.owner_before(*it)) {
        list.erase(it);
        break;
      }
    }
  }
}

void CallbackManager::trigger_callback(std::string_view event, EventArgs args) {
  if (!impl_->loop.running()) throw std::logic_error("event loop not running");
  std::vector<std::weak_ptr<EventCallback>> list;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->callbacks.find(event);
    if (it == impl_->callbacks.end()) return;
    // Drop entries whose owner is gone while we are here.
    std::erase_if(it->second, [](const auto &w) { return w.expired(); });
    list = it->second;
  }
  auto shared_args = std::make_shared<const EventArgs>(std::move(args));
  std::string name(event);
  for (auto &weak : list) {
    impl_->loop.post([weak, name, shared_args, &loop = impl_->loop] {
      EventCallbackPtr cb = weak.lock();
      if (!cb) return;
      try {
        if (cb->plain) {
          cb->plain(name, *shared_args);
        } else if (cb->coroutine) {
          boost::asio::co_spawn(loop.context(), cb->coroutine(name, *shared_args),
                                [name, cb](std::exception_ptr e) {
                                  if (!e) return;
                                  try {
                                    std::rethrow_exception(e);
                                  } catch (const std::exception &ex) {
                                    get_logger("event_bus").error("callback for " + name + " failed: " + ex.what());
                                  }
                                });
        }
      } catch (const std::exception &ex) {
        get_logger("event_bus").error("callback for " + name + " failed: " + ex.what());
      }
    });
  }
}

CallbackManager &callback_manager() {
  static CallbackManager *manager = new CallbackManager(event_loop());
  return *manager;
}

}  // namespace halvoren
