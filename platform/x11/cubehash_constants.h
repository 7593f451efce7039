// CubeHash16/32-512: the round on the plain 32-word state (used by the
// portable code and to make the start state at compile time), the start
// state, and the message schedule every implementation shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

inline constexpr int kCubeHashRounds = 16;  // per 32-byte block; 10 x 16 to finish

// x[0..15] and x[16..31] are the two halves; word i has index bits
// (j, k, l, m) = bits 3..0 of i.
constexpr void cubehash_rounds(uint32_t x[32], int n) {
  for (int r = 0; r < n; ++r) {
    uint32_t y[16];
    for (int i = 0; i < 16; ++i) x[16 + i] += x[i];
    for (int i = 0; i < 16; ++i) y[i ^ 8] = rotl32(x[i], 7);
    for (int i = 0; i < 16; ++i) x[i] = y[i] ^ x[16 + i];
    for (int i = 0; i < 16; ++i) y[i ^ 2] = x[16 + i];
    for (int i = 0; i < 16; ++i) x[16 + i] = y[i] + x[i];
    for (int i = 0; i < 16; ++i) y[i ^ 4] = rotl32(x[i], 11);
    for (int i = 0; i < 16; ++i) x[i] = y[i] ^ x[16 + i];
    for (int i = 0; i < 16; ++i) y[i ^ 1] = x[16 + i];
    for (int i = 0; i < 16; ++i) x[16 + i] = y[i];
  }
}

struct CubeHashState {
  uint32_t x[32];
};

// Start state: (h/8, b, r) = (64, 32, 16) then 10 x 16 rounds.
constexpr CubeHashState make_cubehash_iv() {
  CubeHashState s{};
  s.x[0] = 64;
  s.x[1] = 32;
  s.x[2] = kCubeHashRounds;
  cubehash_rounds(s.x, 10 * kCubeHashRounds);
  return s;
}
alignas(32) inline constexpr CubeHashState kCubeHashIv = make_cubehash_iv();

// The full 32-byte blocks, then the tail padded with 0x80 (a block of
// padding only if the message fills its blocks); absorb(s, block) xors a
// block into the state and runs the rounds. Then the finishing rounds are
// the caller's.
template <class State>
void cubehash512_blocks(State *s, const unsigned char *in, size_t len,
                        void (*absorb)(State *s, const unsigned char *block)) {
  size_t off = 0;
  for (; len - off >= 32; off += 32) absorb(s, in + off);
  unsigned char block[32] = {};
  const size_t rest = len - off;
  copy_tail(block, in + off, rest);
  block[rest] = 0x80;
  absorb(s, block);
}

}  // namespace halvoren::x11::detail
