// Runs a coroutine to its end on a test's own io_context, with a time limit.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace halvoren::testing {

// Runs `task` on `io` for at most `limit` and returns its result; throws when it does
// not finish in time and rethrows its exception. The outcome lives on the heap, so a late
// completion cannot write into a dead frame. Work the task left behind (sessions,
// servers) stops with the loop.
template <typename T>
T run_coroutine(boost::asio::io_context &io, boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [outcome, &io](std::exception_ptr e) {
      outcome->done = true;
      outcome->error = e;
      io.stop();
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [outcome, &io](std::exception_ptr e, T value) {
      outcome->done = true;
      outcome->error = e;
      if (!e) outcome->value.emplace(std::move(value));
      io.stop();
    });
  }
  io.restart();
  io.run_for(limit);
  if (!outcome->done) throw std::runtime_error("did not finish in time");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// The text of the `Error` that `task` failed with; "not a <kind>: ..." for any other
// failure and "(no error)" when it succeeded.
template <typename Error, typename T>
std::string error_text_of(boost::asio::io_context &io, boost::asio::awaitable<T> task,
                          std::chrono::steady_clock::duration limit, const std::string &kind) {
  try {
    run_coroutine(io, std::move(task), limit);
  } catch (const Error &e) {
    return e.what();
  } catch (const std::exception &e) {
    return "not " + kind + ": " + e.what();
  }
  return "(no error)";
}

}  // namespace halvoren::testing
