#include "core/foundations/unhandled_exception.h"

#include <memory>
#include <mutex>
#include <string>

namespace halvoren {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const UnhandledExceptionHandler> handler;
};

Slot &slot() {
  static Slot *s = new Slot();  // used by the terminate handler, so never destroyed
  return *s;
}

std::shared_ptr<const UnhandledExceptionHandler> current_handler() {
  Slot &s = slot();
  std::lock_guard lock(s.mutex);
  return s.handler;
}

void log_default(const std::exception_ptr &e, std::string_view where, const Logger &log) {
  try {
    if (e) std::rethrow_exception(e);
    log.error(where);
  } catch (const std::exception &ex) {
    log.error(std::string(where) + ": " + ex.what());
  } catch (...) {
    log.error(where);
  }
}

}  // namespace

void set_unhandled_exception_handler(UnhandledExceptionHandler handler) {
  std::shared_ptr<const UnhandledExceptionHandler> made;
  if (handler.report) made = std::make_shared<const UnhandledExceptionHandler>(std::move(handler));
  Slot &s = slot();
  std::lock_guard lock(s.mutex);
  s.handler = std::move(made);
}

bool unhandled_exception_handler_installed() { return current_handler() != nullptr; }

void report_unhandled_exception(std::exception_ptr e, std::string_view where, const Logger &log) {
  if (auto handler = current_handler()) {
    try {
      handler->report(e, where);
      return;
    } catch (...) {
      // The reporter itself failed: fall back to the log.
    }
  }
  log_default(e, where, log);
}

void flush_unhandled_exception_reports(std::chrono::milliseconds wait) {
  auto handler = current_handler();
  if (!handler || !handler->flush) return;
  try {
    handler->flush(wait);
  } catch (...) {
  }
}

}  // namespace halvoren
