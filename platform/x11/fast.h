// Implementations that need CPU features beyond the x86-64 baseline. Each is
// compiled for its own target, so the library still runs (on the portable
// code) where the features are missing; only call them when cpu_features()
// says so.
#pragma once

#include <cstddef>

namespace halvoren::x11 {

} // namespace halvoren::x11
