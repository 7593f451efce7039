// Where exceptions go that nothing handled: the event loop's thread, long-running
// workers and the terminate handler hand them here. By default they are only logged;
// the crash reporter (above the shell) installs a handler that reports them instead.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include "core/foundations/logging.h"

namespace halvoren {

struct UnhandledExceptionHandler {
  // Takes the exception and where it was caught; must return soon (no blocking on the
  // network) and must not throw.
  std::function<void(std::exception_ptr, std::string_view where)> report;
  // Waits at most the given time for reports still being delivered (before the process
  // ends). Optional.
  std::function<void(std::chrono::milliseconds)> flush{};
};

// Installs `handler` for the whole process, replacing any other; an empty `report`
// removes it. A report already running keeps the handler it started with.
void set_unhandled_exception_handler(UnhandledExceptionHandler handler);
bool unhandled_exception_handler_installed();

// Hands `e` to the installed handler. Without one (or when it fails), logs on `log` at
// error level "<where>: <what()>", or "<where>" alone for an exception that is not a
// std::exception.
void report_unhandled_exception(std::exception_ptr e, std::string_view where,
                                const Logger &log = get_logger("exception_hook"));

// The installed handler's flush, if any.
void flush_unhandled_exception_reports(std::chrono::milliseconds wait);

}  // namespace halvoren
