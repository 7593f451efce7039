// An operation's outcome as a value, for racing it against a timer with the awaitable
// "||": that operator waits for the first operation to *succeed*, so a failure must end
// the race as a value instead of leaving it to the timer.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace halvoren {

template <class T>
boost::asio::awaitable<std::pair<std::optional<T>, std::exception_ptr>> outcome(boost::asio::awaitable<T> op) {
  try {
    co_return std::make_pair(std::optional<T>(co_await std::move(op)), std::exception_ptr());
  } catch (...) {
    co_return std::make_pair(std::optional<T>(), std::current_exception());
  }
}

inline boost::asio::awaitable<std::exception_ptr> outcome(boost::asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return std::exception_ptr();
}

// What the failure says: its what(), or "unknown error" for something that is not an
// exception class.
inline std::string error_text(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Whether `error` is the cancellation of a coroutine (operation_aborted).
inline bool is_cancellation(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error &e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace halvoren
