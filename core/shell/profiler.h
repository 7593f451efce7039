// Logs how long a scope took: "{name} {seconds}" at debug level, shortcut "T".
#pragma once

#include <chrono>
#include <string>

namespace halvoren {

class Profiler {
 public:
  explicit Profiler(std::string name);
  ~Profiler();
  Profiler(const Profiler &) = delete;
  Profiler &operator=(const Profiler &) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// Seconds with thousands separators and 4 decimals: 1234.5 -> "1,234.5000".
std::string format_elapsed(double seconds);

}  // namespace halvoren
