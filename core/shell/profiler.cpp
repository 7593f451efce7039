#include "core/shell/profiler.h"

#include <cstdio>

#include "core/foundations/logging.h"

namespace halvoren {

Profiler::Profiler(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

Profiler::~Profiler() {
  static const Logger log = get_logger("profiler", 'T');
  if (!log.enabled_for(LogLevel::Debug)) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  log.debug(name_ + " " + format_elapsed(seconds));
}

std::string format_elapsed(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", seconds);
  std::string text = buf;
  size_t dot = text.find('.');
  size_t first_digit = text[0] == '-' ? 1 : 0;
  for (size_t pos = dot; pos > first_digit + 3; pos -= 3) text.insert(pos - 3, ",");
  return text;
}

}  // namespace halvoren
