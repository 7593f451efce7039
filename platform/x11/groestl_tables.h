// Groestl round tables (SubBytes and MixBytes of one state row), computed at
// compile time from the AES S-box and the MixBytes circulant (2,2,3,4,5,3,5,7).
#pragma once

#include "platform/x11/aes_tables.h"

namespace halvoren::x11::detail {

struct GroestlTables {
  uint64_t t[8][256];  // t[row][byte]: contribution to a big-endian column
};

constexpr GroestlTables make_groestl_tables() {
  constexpr uint8_t b[8] = {2, 2, 3, 4, 5, 3, 5, 7};
  GroestlTables g{};
  for (int i = 0; i < 8; ++i) {
    for (int x = 0; x < 256; ++x) {
      const uint8_t s = kAes.sbox[x];
      uint64_t w = 0;
      for (int k = 0; k < 8; ++k) w |= static_cast<uint64_t>(gf_mul(s, b[(i - k + 8) & 7])) << (56 - 8 * k);
      g.t[i][x] = w;
    }
  }
  return g;
}

inline constexpr GroestlTables kGroestl = make_groestl_tables();

}  // namespace halvoren::x11::detail
