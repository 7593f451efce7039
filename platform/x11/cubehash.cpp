// CubeHash16/32-512: 16 rounds per 32-byte block, 10 x 16 final rounds.
#include "platform/x11/common.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

constexpr int kRounds = 16;

constexpr void rounds(uint32_t x[32], int n) {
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

struct State {
  uint32_t x[32];
};

// Start state: (h/8, b, r) = (64, 32, 16) then 10 x 16 rounds, at compile time.
constexpr State make_iv() {
  State s{};
  s.x[0] = 64;
  s.x[1] = 32;
  s.x[2] = kRounds;
  rounds(s.x, 10 * kRounds);
  return s;
}
constexpr State kIv = make_iv();

void absorb(uint32_t x[32], const unsigned char *p) {
  for (int i = 0; i < 8; ++i) x[i] ^= load32le(p + 4 * i);
  rounds(x, kRounds);
}

}  // namespace

void cubehash512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  State s = kIv;
  size_t off = 0;
  for (; len - off >= 32; off += 32) absorb(s.x, in + off);
  unsigned char block[32] = {};
  const size_t rest = len - off;
  if (rest) std::memcpy(block, in + off, rest);
  block[rest] = 0x80;
  absorb(s.x, block);
  s.x[31] ^= 1;
  rounds(s.x, 10 * kRounds);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, s.x[i]);
}

}  // namespace halvoren::x11
