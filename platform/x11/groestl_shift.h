// Groestl ShiftBytes for the AES-instruction paths: the state is held as
// eight 16-byte row registers, and a byte shuffle per row does ShiftBytes
// while cancelling the ShiftRows that AESENCLAST applies, so that
// AESENCLAST with a zero key after the shuffle is exactly SubBytes.
#pragma once

#include <cstdint>

namespace halvoren::x11::detail {

inline constexpr int kGroestlShiftP[8] = {0, 1, 2, 3, 4, 5, 6, 11};
inline constexpr int kGroestlShiftQ[8] = {1, 3, 5, 11, 0, 2, 4, 6};

struct GroestlMasks {
  uint8_t m[8][16];
};

// Byte k of the shuffled row: the byte that AES ShiftRows moves to where
// the Groestl shift wants the byte shift positions further along.
constexpr GroestlMasks groestl_masks(const int *shift) {
  GroestlMasks ms{};
  for (int row = 0; row < 8; ++row)
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        ms.m[row][4 * c + r] = static_cast<uint8_t>((4 * ((c - r) & 3) + r + shift[row]) & 15);
  return ms;
}

}  // namespace halvoren::x11::detail
