// SIMD-512 message transform of the portable code (included inside its
// anonymous namespace; the vector builds use simd_ntt.h).
//
// y[i] = sum_j x_j w^(ij) + offset(i) mod 257, centred to [-128, 128], done
// as two dense passes of 16-point transforms so the loops run over 16 lanes
// and the compiler can vectorise them.
// Include platform/x11/simd_tables.h first (at file scope).
#pragma once

// x mod 257 for 0 <= x < 2^24, using 256 = -1 (mod 257); vectorises, unlike %.
static inline int32_t mod257(int32_t x) {
  x = (x & 255) - (x >> 8);
  x = (x & 255) - (x >> 8);
  return x >= 257 ? x - 257 : x;
}

// Bytes from `used` on are known to be zero (a short last block, the length
// block), which lets the loops stop early. Output y[q][l] is y[16 q + r] with
// r = 2 l (l < 8) or 2 (l - 8) + 1: y[q][0..7] the even, y[q][8..15] the odd.
static void expand(int32_t y[16][16], const unsigned char *block, int used, bool final) {
  const auto &t = detail::kSimd;
  int32_t s[16][16];
  const int rows = used < 16 ? used : 16;
  for (int j1 = 0; j1 < rows; ++j1) {
    int32_t acc[16] = {};
    for (int j2 = 0; j1 + 16 * j2 < used; ++j2) {
      const int32_t x = block[j1 + 16 * j2];
      for (int l = 0; l < 16; ++l) acc[l] += x * t.inner[j2][l];
    }
    for (int l = 0; l < 16; ++l) s[j1][l] = mod257(acc[l]);
  }
  for (int q = 0; q < 16; ++q) {
    int32_t acc[16];
    for (int l = 0; l < 16; ++l) acc[l] = t.offset_lanes[final][q][l];
    for (int j1 = 0; j1 < rows; ++j1)
      for (int l = 0; l < 16; ++l) acc[l] += s[j1][l] * t.outer[q][j1][l];
    for (int l = 0; l < 16; ++l) {
      const int32_t v = mod257(acc[l]);
      y[q][l] = v > 128 ? v - 257 : v;
    }
  }
}

// The 32 expanded message words of each ladder: 16-bit lifts of 185 y or
// 233 y, paired as the message expansion prescribes.
static void expanded_words(uint32_t z[32][8], const int32_t y[16][16]) {
  auto pack = [](const int32_t *lo, const int32_t *hi, int32_t mul, uint32_t *out) {
    for (int j = 0; j < 8; ++j)
      out[j] = (static_cast<uint32_t>(lo[j] * mul) & 0xffff) | (static_cast<uint32_t>(hi[j] * mul) << 16);
  };
  for (int i = 0; i < 16; ++i) pack(y[i], y[i] + 8, 185, z[i]);
  for (int i = 16; i < 24; ++i) pack(y[i - 16], y[i - 8], 233, z[i]);
  for (int i = 24; i < 32; ++i) pack(y[i - 24] + 8, y[i - 16] + 8, 233, z[i]);
}
