// The coroutine mutex and queue the network's tasks share on the event loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/network/async_mutex.h"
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

}  // namespace
}  // namespace halvoren
