// Work that would block the event loop (waiting on the network from another thread,
// long file work) runs on the shell's worker pool; the calling coroutine resumes on its
// own executor with the result or the exception.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvoren {

// The process-wide pool (two threads, made on first use).
boost::asio::any_io_executor worker_pool();

namespace detail {
template <typename T>
boost::asio::awaitable<T> call_on_worker(std::function<T()> fn) {
  co_return fn();
}
}  // namespace detail

template <typename T>
boost::asio::awaitable<T> on_worker(std::function<T()> fn) {
  co_return co_await boost::asio::co_spawn(worker_pool(), detail::call_on_worker<T>(std::move(fn)),
                                           boost::asio::use_awaitable);
}

}  // namespace halvoren
