#include "core/foundations/program_dir.h"

#include <system_error>

namespace halvoren {

const std::filesystem::path &program_dir() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
  }();
  return dir;
}

}  // namespace halvoren
