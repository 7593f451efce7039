#include "core/shell/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/shell/event_loop.h"

namespace halvoren {
namespace {

// Waits until everything posted so far has run on the loop.
void drain(EventLoop &loop) {
  std::promise<void> done;
  loop.post([&] { done.set_value(); });
  done.get_future().wait_for(std::chrono::seconds(10));
}

TEST(EventBus, DeliversOnTheLoopInOrderAndHonoursRegistrationCounts) {
  EventLoop loop;
  CallbackManager bus(loop);
  EXPECT_THROW(bus.trigger_callback("status"), std::logic_error);  // loop not running yet
  loop.start();

  std::vector<std::string> seen;
  std::atomic<bool> off_loop{false};
  auto cb = make_callback([&](const std::string &event, const EventArgs &args) {
    if (!loop.in_loop_thread()) off_loop = true;
    seen.push_back(event + ":" + std::to_string(std::any_cast<int>(args.at(0))));
  });
  bus.register_callback(cb, {"status", "banner"});
  bus.register_callback(cb, {"status"});  // twice: called twice

  bus.trigger_callback("status", {1});
  bus.trigger_callback("banner", {2});
  bus.trigger_callback("fee", {3});  // nobody listens
  drain(loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"status:1", "status:1", "banner:2"}));

  bus.unregister_callback(cb);  // once less on every event
  seen.clear();
  bus.trigger_callback("status", {4});
  bus.trigger_callback("banner", {5});
  drain(loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"status:4"}));
  EXPECT_FALSE(off_loop);
  loop.stop();
}

TEST(EventBus, CallbackOfAGoneOwnerNeverRuns) {
  EventLoop loop;
  CallbackManager bus(loop);
  loop.start();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Block the loop so the trigger is queued while the owner goes away.
  std::promise<void> release;
  auto gate = release.get_future().share();
  loop.post([gate] { gate.wait(); });
  {
    auto cb = make_callback([calls](const std::string &, const EventArgs &) { ++*calls; });
    bus.register_callback(cb, {"verified"});
    bus.trigger_callback("verified");
  }  // owner gone with the callback queued
  release.set_value();
  drain(loop);
  EXPECT_EQ(*calls, 0);
  loop.stop();
}

TEST(EventBus, CoroutineCallbacksRunOnTheLoop) {
  EventLoop loop;
  CallbackManager bus(loop);
  loop.start();
  std::promise<std::string> got;
  auto cb = make_coroutine_callback([&](std::string event, EventArgs args) -> boost::asio::awaitable<void> {
    got.set_value(event + std::any_cast<std::string>(args.at(0)));
    co_return;
  });
  bus.register_callback(cb, {"new_transaction"});
  bus.trigger_callback("new_transaction", {std::string("!")});
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "new_transaction!");
  loop.stop();
}

}  // namespace
}  // namespace halvoren
