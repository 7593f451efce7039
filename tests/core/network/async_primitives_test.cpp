// The coroutine mutex and queue the network's tasks share on the event loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/network/async_mutex.h"
#include "core/network/async_signal.h"
#include "core/network/async_queue.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds the mutex across a suspension and records when it held it.
asio::awaitable<void> hold(AsyncMutex &m, int who, std::vector<std::string> &log) {
  auto guard = co_await m.lock();
  log.push_back("in " + std::to_string(who));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(5ms);
  co_await pause.async_wait(asio::use_awaitable);
  log.push_back("out " + std::to_string(who));
}

TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  std::vector<std::string> log;
  for (int who = 0; who < 3; ++who) asio::co_spawn(io, hold(m, who, log), asio::detached);
  io.run_for(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"in 0", "out 0", "in 1", "out 1", "in 2", "out 2"}));
  EXPECT_FALSE(m.locked());
}

asio::awaitable<void> take(AsyncQueue<int> &q, std::vector<std::optional<int>> &got, std::chrono::milliseconds limit) {
  got.push_back(co_await q.get(limit));
}

TEST(AsyncQueue, ItemsInOrderTimeOutsAndClosing) {
  asio::io_context io;
  AsyncQueue<int> q(io.get_executor());
  std::vector<std::optional<int>> got;
  asio::co_spawn(io, take(q, got, 5s), asio::detached);
  asio::co_spawn(io, take(q, got, 5s), asio::detached);
  asio::post(io, [&]() {
    q.put(1);
    q.put(2);
  });
  io.run_for(2s);
  io.restart();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2}));

  got.clear();
  asio::co_spawn(io, take(q, got, 20ms), asio::detached);  // nothing comes: no value
  io.run_for(2s);
  io.restart();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt}));

  got.clear();
  asio::co_spawn(io, take(q, got, 5s), asio::detached);
  asio::post(io, [&]() { q.close(); });
  io.run_for(2s);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt}));
  q.put(3);  // dropped once closed
  EXPECT_TRUE(q.empty());
}

// Coroutines cancelled while they wait, that wait once more (the queue does so itself
// while nothing came): such a wait is refused with an exception and must not leave its
// timer behind for the next wake-up to touch (AddressSanitizer would see the dead timer).
asio::awaitable<void> pulse_wait_again_after_cancel(AsyncSignal &signal, int &ended) {
  try {
    co_await signal.wait(5s);
    co_await signal.wait(5s);
  } catch (const boost::system::system_error &) {
  }
  ++ended;
}

asio::awaitable<void> queue_wait_after_cancel(AsyncQueue<int> &queue, int &ended) {
  try {
    co_await queue.get(5s);
  } catch (const boost::system::system_error &) {
  }
  ++ended;
}

TEST(AsyncPrimitives, AWaitRefusedAfterCancellationLeavesNoTimerBehind) {
  asio::io_context io;
  AsyncSignal signal(io.get_executor());
  AsyncQueue<int> queue(io.get_executor());
  int ended = 0;
  asio::cancellation_signal stop_signal_wait, stop_queue_wait;
  asio::co_spawn(io, pulse_wait_again_after_cancel(signal, ended),
                 asio::bind_cancellation_slot(stop_signal_wait.slot(), asio::detached));
  asio::co_spawn(io, queue_wait_after_cancel(queue, ended),
                 asio::bind_cancellation_slot(stop_queue_wait.slot(), asio::detached));
  io.run_for(50ms);
  io.restart();
  stop_signal_wait.emit(asio::cancellation_type::terminal);
  stop_queue_wait.emit(asio::cancellation_type::terminal);
  io.run_for(200ms);
  io.restart();
  EXPECT_EQ(ended, 2);
  // Wakes every registered waiter: none may be left.
  signal.pulse();
  queue.put(1);
  io.run_for(50ms);
}

}  // namespace
}  // namespace halvoren
