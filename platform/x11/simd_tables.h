// SIMD-512 tables: powers of the 256th root of unity 41 mod 257 used by the
// message transform, and the transforms of the fixed polynomials added to
// every message block (X^255) and to the final length block (X^255 + X^253).
#pragma once

#include <cstdint>

namespace halvoren::x11::detail {

inline constexpr int kSimdRoot = 41;

struct SimdTables {
  int pow[256];           // root^k mod 257
  int offset[256];        // root^(255 i)
  int offset_final[256];  // root^(255 i) + root^(253 i)
  // The transform in two passes of 16 (i = 16 q + r, j = j1 + 16 j2):
  // inner[j2][l] = root^(16 r j2), outer[q][j1][l] = root^((16 q + r) j1),
  // with lane l holding r = 2 l for l < 8 and r = 2 (l - 8) + 1 after, so
  // the even and odd outputs of each group of 16 come out apart, as the
  // expanded message words pair them.
  int32_t inner[8][16];
  int32_t outer[16][16][16];
  int32_t offset_lanes[2][16][16];  // [final][q][l]
};

constexpr SimdTables make_simd_tables() {
  SimdTables t{};
  int p = 1;
  for (int k = 0; k < 256; ++k) {
    t.pow[k] = p;
    p = p * kSimdRoot % 257;
  }
  for (int i = 0; i < 256; ++i) {
    t.offset[i] = t.pow[(255 * i) & 255];
    t.offset_final[i] = (t.pow[(255 * i) & 255] + t.pow[(253 * i) & 255]) % 257;
  }
  auto lane_r = [](int l) { return l < 8 ? 2 * l : 2 * (l - 8) + 1; };
  for (int j2 = 0; j2 < 8; ++j2)
    for (int l = 0; l < 16; ++l) t.inner[j2][l] = t.pow[(16 * lane_r(l) * j2) & 255];
  for (int q = 0; q < 16; ++q) {
    for (int j1 = 0; j1 < 16; ++j1)
      for (int l = 0; l < 16; ++l) t.outer[q][j1][l] = t.pow[((16 * q + lane_r(l)) * j1) & 255];
    for (int l = 0; l < 16; ++l) {
      t.offset_lanes[0][q][l] = t.offset[16 * q + lane_r(l)];
      t.offset_lanes[1][q][l] = t.offset_final[16 * q + lane_r(l)];
    }
  }
  return t;
}

inline constexpr SimdTables kSimd = make_simd_tables();

// The steps: word j of the ladders exchanged with word j ^ kSimdPermXor[s % 7]
// in step s, the rotation amounts of each round, and the expanded-message
// word groups in step order.
inline constexpr int kSimdPermXor[7] = {1, 6, 2, 3, 5, 7, 4};
inline constexpr int kSimdRot[4][4] = {{3, 23, 17, 27}, {28, 19, 22, 7}, {29, 9, 15, 5}, {4, 13, 10, 25}};
inline constexpr int kSimdStepOrder[32] = {4,  6,  0,  2,  7,  5,  3,  1,  15, 11, 12, 8,  9,  13, 10, 14,
                                           17, 18, 23, 20, 22, 21, 16, 19, 30, 24, 25, 31, 27, 29, 28, 26};

// Published SIMD-512 start value.
inline constexpr uint32_t kSimdIv[32] = {
    0x0ba16b95, 0x72f999ad, 0x9fecc2ae, 0xba3264fc, 0x5e894929, 0x8e9f30e5, 0x2f1daa37, 0xf0f2c558,
    0xac506643, 0xa90635a5, 0xe25b878b, 0xaab7878f, 0x88817f7a, 0x0a02892b, 0x559a7550, 0x598f657e,
    0x7eef60a1, 0x6b70e3e8, 0x9c1714d1, 0xb958e2a8, 0xab02675e, 0xed1c014f, 0xcd8d65bb, 0xfdb7a257,
    0x09254899, 0xd699c7bc, 0x9019b6dc, 0x2b9022e4, 0x8fa14956, 0x21bf9bd3, 0xb94d0943, 0x6ffddc22,
};

}  // namespace halvoren::x11::detail
