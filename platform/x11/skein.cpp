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

// One UBI block: h = E_h,tweak(m) ^ m.
constexpr void ubi(uint64_t h[8], const uint64_t m[8], uint64_t pos, uint64_t t1) {
  uint64_t k[9], t[3] = {pos, t1, pos ^ t1};
  k[8] = kParity;
  for (int i = 0; i < 8; ++i) {
    k[i] = h[i];
    k[8] ^= h[i];
  }
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = m[i];
  auto inject = [&](int s) {
    for (int i = 0; i < 8; ++i) x[i] += k[(s + i) % 9];
    x[5] += t[s % 3];
    x[6] += t[(s + 1) % 3];
    x[7] += static_cast<uint64_t>(s);
  };
  for (int d = 0; d < 72; d += 8) {
    inject(d / 4);
    for (int r = 0; r < 8; ++r) {
      const int *rc = kRot[r];
      // Mix the pairs, then the word permutation 2 1 4 7 6 5 0 3.
      for (int j = 0; j < 4; ++j) {
        x[2 * j] += x[2 * j + 1];
        x[2 * j + 1] = rotl64(x[2 * j + 1], rc[j]) ^ x[2 * j];
      }
      const uint64_t y[8] = {x[2], x[1], x[4], x[7], x[6], x[5], x[0], x[3]};
      for (int i = 0; i < 8; ++i) x[i] = y[i];
      if (r == 3) inject(d / 4 + 1);
    }
  }
  inject(18);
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

void load_block(uint64_t m[8], const unsigned char *p) {
  for (int i = 0; i < 8; ++i) m[i] = load64le(p + 8 * i);
}

}  // namespace

void skein512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t h[8], m[8];
  for (int i = 0; i < 8; ++i) h[i] = kIv.w[i];
  uint64_t first = kFirst;
  size_t off = 0;
  // Every block but the last; the last (maybe partial, maybe empty) is final.
  for (; len - off > 64; off += 64) {
    load_block(m, in + off);
    ubi(h, m, off + 64, first | (kTypeMsg << 56));
    first = 0;
  }
  unsigned char block[64] = {};
  const size_t rest = len - off;
  if (rest) std::memcpy(block, in + off, rest);
  load_block(m, block);
  ubi(h, m, len, first | kFinal | (kTypeMsg << 56));
  const uint64_t zero[8] = {};
  ubi(h, zero, 8, kFirst | kFinal | (kTypeOut << 56));
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, h[i]);
}

}  // namespace halvoren::x11
