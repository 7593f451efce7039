// Small file and environment helpers shared by the tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvoren::testing {

// Permission bits of a file (fails the test when it cannot be read).
mode_t file_mode(const std::filesystem::path &p);
// Whole file as bytes; empty when missing.
std::string slurp(const std::filesystem::path &p);
void put(const std::filesystem::path &p, const std::string &text);

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

}  // namespace halvoren::testing
