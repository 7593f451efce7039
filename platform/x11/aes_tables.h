// AES S-box and round tables, computed at compile time from the field
// GF(2^8) / x^8 + x^4 + x^3 + x + 1 (multiplicative inverse, then the affine map),
// so no table is typed in by hand. Used by Groestl, SHAvite-3 and ECHO.
#pragma once

#include <cstdint>

namespace halvoren::x11::detail {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

struct AesTables {
  uint8_t sbox[256];
  // One full AES round (SubBytes, ShiftRows, MixColumns) on little-endian
  // columns: out column = te[0][b0] ^ te[1][b1] ^ te[2][b2] ^ te[3][b3].
  uint32_t te[4][256];
};

constexpr AesTables make_aes_tables() {
  AesTables t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    if (x != 0) {
      for (int y = 1; y < 256; ++y) {
        if (gf_mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inv = static_cast<uint8_t>(y);
          break;
        }
      }
    }
    uint8_t s = inv;
    uint8_t r = inv;
    for (int i = 0; i < 4; ++i) {
      r = static_cast<uint8_t>((r << 1) | (r >> 7));
      s ^= r;
    }
    t.sbox[x] = static_cast<uint8_t>(s ^ 0x63);
  }
  for (int x = 0; x < 256; ++x) {
    uint32_t s = t.sbox[x];
    uint32_t s2 = gf_mul(static_cast<uint8_t>(s), 2);
    uint32_t s3 = s2 ^ s;
    uint32_t w = s2 | (s << 8) | (s << 16) | (s3 << 24);
    for (int i = 0; i < 4; ++i) {
      t.te[i][x] = w;
      w = (w << 8) | (w >> 24);
    }
  }
  return t;
}

inline constexpr AesTables kAes = make_aes_tables();

// One AES round with a zero round key on four little-endian columns.
inline void aes_round(const uint32_t in[4], uint32_t out[4]) {
  for (int c = 0; c < 4; ++c) {
    out[c] = kAes.te[0][in[c] & 0xff] ^ kAes.te[1][(in[(c + 1) & 3] >> 8) & 0xff] ^
             kAes.te[2][(in[(c + 2) & 3] >> 16) & 0xff] ^ kAes.te[3][in[(c + 3) & 3] >> 24];
  }
}

}  // namespace halvoren::x11::detail
