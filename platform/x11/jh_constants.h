// JH round constants (generated at compile time) and the message schedule
// shared by every implementation. C0 is the fractional part of
// sqrt(2) (256 bits) and C(r+1) is C(r) sent through the 256-bit round
// function R6 with all-zero constants.
//
// The bit-sliced rounds replace the element permutation P8 by a cheaper swap
// inside the odd words, so in round r the sliced position s holds the element
// sigma_r(s) of the unsliced algorithm (sigma_0 = sigma_42 = identity); each
// constant bit is moved to the slot of the element it selects the S-box for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

struct JhConstants {
  // rc[r][0..1]: even bits as two little-endian 64-bit halves; rc[r][2..3]: odd bits.
  uint64_t rc[42][4];
};

constexpr uint8_t kJhS0[16] = {9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14};

// R6 on 64 four-bit elements (element i = bits 4i..4i+3, first bit most significant).
constexpr void jh_r6(uint8_t e[64]) {
  uint8_t v[64], w[64];
  for (int i = 0; i < 64; ++i) v[i] = kJhS0[e[i]];
  for (int i = 0; i < 32; ++i) {
    const int a = v[2 * i], b = v[2 * i + 1];
    const int a0 = (a >> 3) & 1, a1 = (a >> 2) & 1, a2 = (a >> 1) & 1, a3 = a & 1;
    const int b0 = (b >> 3) & 1, b1 = (b >> 2) & 1, b2 = (b >> 1) & 1, b3 = b & 1;
    const int d0 = b0 ^ a1, d1 = b1 ^ a2, d2 = b2 ^ a3 ^ a0, d3 = b3 ^ a0;
    const int c0 = a0 ^ d1, c1 = a1 ^ d2, c2 = a2 ^ d3 ^ d0, c3 = a3 ^ d0;
    w[2 * i] = static_cast<uint8_t>((c0 << 3) | (c1 << 2) | (c2 << 1) | c3);
    w[2 * i + 1] = static_cast<uint8_t>((d0 << 3) | (d1 << 2) | (d2 << 1) | d3);
  }
  // P6 = phi . P' . pi
  for (int i = 0; i < 16; ++i) {
    const uint8_t t = w[4 * i + 2];
    w[4 * i + 2] = w[4 * i + 3];
    w[4 * i + 3] = t;
  }
  for (int i = 0; i < 32; ++i) {
    v[i] = w[2 * i];
    v[i + 32] = w[2 * i + 1];
  }
  for (int i = 0; i < 32; ++i) e[i] = v[i];
  for (int i = 32; i < 64; i += 2) {
    e[i] = v[i + 1];
    e[i + 1] = v[i];
  }
}

// P_d on 2^d elements: out[j] = in[f[j]].
template <int N>
constexpr void jh_perm_map(int f[N]) {
  int w[N], v[N];
  for (int i = 0; i < N; ++i) w[i] = i;
  for (int i = 0; i < N / 4; ++i) {
    const int t = w[4 * i + 2];
    w[4 * i + 2] = w[4 * i + 3];
    w[4 * i + 3] = t;
  }
  for (int i = 0; i < N / 2; ++i) {
    v[i] = w[2 * i];
    v[i + N / 2] = w[2 * i + 1];
  }
  for (int i = 0; i < N / 2; ++i) f[i] = v[i];
  for (int i = N / 2; i < N; i += 2) {
    f[i] = v[i + 1];
    f[i + 1] = v[i];
  }
}

constexpr JhConstants make_jh_constants() {
  constexpr uint8_t c0[32] = {0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xb2, 0xfb, 0x13,
                              0x66, 0xea, 0x95, 0x7d, 0x3e, 0x3a, 0xde, 0xc1, 0x75, 0x12, 0x77,
                              0x50, 0x99, 0xda, 0x2f, 0x59, 0x0b, 0x06, 0x67, 0x32, 0x2a};
  JhConstants k{};
  uint8_t e[64] = {};
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = c0[i] >> 4;
    e[2 * i + 1] = c0[i] & 15;
  }
  int f[256] = {}, finv[256] = {}, sigma[256] = {};
  jh_perm_map<256>(f);
  for (int j = 0; j < 256; ++j) {
    finv[f[j]] = j;
    sigma[j] = j;
  }
  for (int r = 0; r < 42; ++r) {
    // Slot s = 2n (+1 for odd) is bit n of the even (odd) words, where bit n
    // of a 128-bit word is bit 7 - n % 8 of its byte n / 8; constant bit j
    // (first bit most significant) selects the S-box of element j.
    uint8_t even[16] = {}, odd[16] = {};
    for (int s = 0; s < 256; ++s) {
      const int j = sigma[s];
      const int bit = (e[j / 4] >> (3 - j % 4)) & 1;
      const int n = s / 2;
      uint8_t *dst = (s & 1) ? odd : even;
      dst[n / 8] = static_cast<uint8_t>(dst[n / 8] | (bit << (7 - n % 8)));
    }
    for (int h = 0; h < 2; ++h) {
      uint64_t ev = 0, od = 0;
      for (int b = 7; b >= 0; --b) {
        ev = (ev << 8) | even[8 * h + b];
        od = (od << 8) | odd[8 * h + b];
      }
      k.rc[r][h] = ev;
      k.rc[r][2 + h] = od;
    }
    jh_r6(e);
    // Track where the plain round puts each element versus the sliced one.
    const int d = 1 << (r % 7);
    int next[256] = {};
    for (int t = 0; t < 256; ++t) {
      const int from = (t & 1) ? 2 * ((t / 2) ^ d) + 1 : t;
      next[t] = finv[sigma[from]];
    }
    for (int t = 0; t < 256; ++t) sigma[t] = next[t];
  }
  return k;
}

inline constexpr JhConstants kJhConstants = make_jh_constants();

// The JH-512 message schedule, shared by every implementation: the full
// 64-byte blocks, then the tail padded with 0x80 and the message length in
// bits (big-endian) at the end of one or two more blocks; f8(s, block)
// compresses one block.
template <class State>
void jh512_blocks(State *s, const unsigned char *in, size_t len, void (*f8)(State *s, const unsigned char *block)) {
  size_t off = 0;
  for (; len - off >= 64; off += 64) f8(s, in + off);
  const size_t rest = len - off;
  unsigned char block[128] = {};
  copy_tail(block, in + off, rest);
  block[rest] = 0x80;
  const size_t total = rest == 0 ? 64 : 128;
  store64be(block + total - 8, static_cast<uint64_t>(len) * 8);
  for (size_t b = 0; b < total; b += 64) f8(s, block + b);
}

}  // namespace halvoren::x11::detail
