// A TCP port free on 127.0.0.1 at the moment of asking, for a program that must be
// given one fixed port (several listeners on different loopback hosts sharing it).
#pragma once

#include <cstdint>

namespace halvoren::testing {

uint16_t free_loopback_port();

}  // namespace halvoren::testing
