// Skein-512-512 (Threefish-512, 72 rounds, version 1.3 rotation constants).
#include "platform/x11/common.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

constexpr int kRot[8][4] = {
    {46, 36, 19, 37}, {33, 27, 14, 42}, {17, 49, 36, 39}, {44, 9, 54, 56},
    {39, 30, 34, 24}, {13, 50, 10, 17}, {25, 29, 39, 43}, {8, 35, 56, 22},
};
constexpr uint64_t kParity = 0x1bd11bdaa9fc1a22ULL;

constexpr uint64_t kTypeCfg = 4, kTypeMsg = 48, kTypeOut = 63;
constexpr uint64_t kFirst = 1ULL << 62, kFinal = 1ULL << 63;

constexpr void mix(uint64_t &a, uint64_t &b, int r) {
  a += b;
  b = rotl64(b, r) ^ a;
}

// Four rounds with rotation rows rc[0..3]. The word permutation 2 1 4 7 6 5
// 0 3 between rounds is folded into which words each round pairs; after
// four rounds the words are back in place.
constexpr void four_rounds(uint64_t x[8], const int (*rc)[4]) {
  mix(x[0], x[1], rc[0][0]);
  mix(x[2], x[3], rc[0][1]);
  mix(x[4], x[5], rc[0][2]);
  mix(x[6], x[7], rc[0][3]);
  mix(x[2], x[1], rc[1][0]);
  mix(x[4], x[7], rc[1][1]);
  mix(x[6], x[5], rc[1][2]);
  mix(x[0], x[3], rc[1][3]);
  mix(x[4], x[1], rc[2][0]);
  mix(x[6], x[3], rc[2][1]);
  mix(x[0], x[5], rc[2][2]);
  mix(x[2], x[7], rc[2][3]);
  mix(x[6], x[1], rc[3][0]);
  mix(x[0], x[7], rc[3][1]);
  mix(x[2], x[5], rc[3][2]);
  mix(x[4], x[3], rc[3][3]);
}

// One UBI block: h = E_h,tweak(m) ^ m. Rolled by groups of eight rounds
// (nine iterations): the state stays in registers and the words of each
// round are constants, while the key and tweak schedules are read from
// arrays long enough that subkey s starts at ks + s with no modulo; the
// loop body is an eighth of the unrolled code and keeps the chain within
// the instruction cache. Always inlined, so that each caller compiles it
// for its own target.
__attribute__((always_inline)) constexpr void ubi(uint64_t h[8], const uint64_t m[8], uint64_t pos, uint64_t t1) {
  // Subkey s adds ks[s + i] to word i (i < 8), ts[s] to word 5, ts[s + 1]
  // to word 6 and s to word 7; s runs to 18.
  // Filled from the inputs, never from entries just written (reading back
  // a copy of a fresh store through a wider load stalls).
  uint64_t parity = kParity;
  for (int i = 0; i < 8; ++i) parity ^= h[i];
  uint64_t ks[26], ts[20];
#pragma GCC unroll 26
  for (int i = 0; i < 26; ++i) ks[i] = i % 9 == 8 ? parity : h[i % 9];
  const uint64_t t[3] = {pos, t1, pos ^ t1};
#pragma GCC unroll 20
  for (int i = 0; i < 20; ++i) ts[i] = t[i % 3];
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = m[i];
  auto inject = [&](int s) {
    for (int i = 0; i < 8; ++i) x[i] += ks[s + i];
    x[5] += ts[s];
    x[6] += ts[s + 1];
    x[7] += static_cast<uint64_t>(s);
  };
  inject(0);
#pragma GCC unroll 1
  for (int s = 1; s < 19; s += 2) {
    four_rounds(x, kRot);
    inject(s);
    four_rounds(x, kRot + 4);
    inject(s + 1);
  }
  for (int i = 0; i < 8; ++i) h[i] = x[i] ^ m[i];
}

struct Iv {
  uint64_t w[8];
};

// Chaining value after the configuration block (schema "SHA3", version 1,
// 512-bit output, no tree), computed at compile time.
constexpr Iv make_iv() {
  Iv v{};
  const uint64_t cfg[8] = {0x0000000133414853ULL, 512, 0, 0, 0, 0, 0, 0};
  ubi(v.w, cfg, 32, kFirst | kFinal | (kTypeCfg << 56));
  return v;
}
constexpr Iv kIv = make_iv();

// One out-of-line copy per target: X11 runs eleven functions back to back,
// and one copy of the block function instead of one per call site keeps the
// code that runs within the instruction caches.
__attribute__((noinline)) void ubi_portable(uint64_t h[8], const uint64_t m[8], uint64_t pos, uint64_t t1) {
  ubi(h, m, pos, t1);
}
// BMI2: RORX rotates without tying up the source register.
__attribute__((target("bmi,bmi2"), noinline)) void ubi_bmi2(uint64_t h[8], const uint64_t m[8], uint64_t pos,
                                                             uint64_t t1) {
  ubi(h, m, pos, t1);
}

void load_block(uint64_t m[8], const unsigned char *p) {
  for (int i = 0; i < 8; ++i) m[i] = load64le(p + 8 * i);
}

template <void (*Ubi)(uint64_t *, const uint64_t *, uint64_t, uint64_t)>
__attribute__((always_inline)) inline void skein512(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t h[8], m[8];
  for (int i = 0; i < 8; ++i) h[i] = kIv.w[i];
  uint64_t first = kFirst;
  size_t off = 0;
  // Every block but the last; the last (maybe partial, maybe empty) is final.
  for (; len - off > 64; off += 64) {
    load_block(m, in + off);
    Ubi(h, m, off + 64, first | (kTypeMsg << 56));
    first = 0;
  }
  unsigned char block[64] = {};
  const size_t rest = len - off;
  copy_tail(block, in + off, rest);
  load_block(m, block);
  Ubi(h, m, len, first | kFinal | (kTypeMsg << 56));
  const uint64_t zero[8] = {};
  Ubi(h, zero, 8, kFirst | kFinal | (kTypeOut << 56));
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, h[i]);
}

}  // namespace

void skein512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  skein512<ubi_portable>(in, len, out);
}

void skein512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]) { skein512<ubi_bmi2>(in, len, out); }

}  // namespace halvoren::x11
