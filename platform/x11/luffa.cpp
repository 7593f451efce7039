// Luffa-512: five 256-bit sub-permutations Q0..Q4 of 8 steps, 32-byte
// message blocks, two blank rounds to squeeze the 512-bit digest.
#include "platform/x11/common.h"
#include "platform/x11/luffa_constants.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Message injection for five sub-states.
void inject(uint32_t v[5][8], const uint32_t m[8]) {
  uint32_t a[8], b[8], t[5][8];
  for (int i = 0; i < 8; ++i) a[i] = v[0][i] ^ v[1][i] ^ v[2][i] ^ v[3][i] ^ v[4][i];
  luffa_mul2(a);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i) v[j][i] ^= a[i];
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) b[i] = v[j][i];
    luffa_mul2(b);
    for (int i = 0; i < 8; ++i) t[j][i] = b[i] ^ v[(j + 1) % 5][i];
  }
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) b[i] = t[j][i];
    luffa_mul2(b);
    for (int i = 0; i < 8; ++i) v[j][i] = b[i] ^ t[(j + 4) % 5][i];
  }
  for (int i = 0; i < 8; ++i) b[i] = m[i];
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) v[j][i] ^= b[i];
    if (j < 4) luffa_mul2(b);
  }
}

// The 4-bit S-box applied across four words (a0 holds the lowest bit).
inline void sub_crumb(uint32_t &a0, uint32_t &a1, uint32_t &a2, uint32_t &a3) {
  uint32_t t = a0;
  a0 |= a1;
  a2 ^= a3;
  a1 = ~a1;
  a0 ^= a3;
  a3 &= t;
  a1 ^= a3;
  a3 ^= a2;
  a2 &= a0;
  a0 = ~a0;
  a2 ^= a1;
  a1 |= a3;
  t ^= a1;
  a3 ^= a2;
  a2 &= a1;
  a1 ^= a0;
  a0 = t;
}

inline void mix_word(uint32_t &l, uint32_t &r) {
  r ^= l;
  l = rotl32(l, 2) ^ r;
  r = rotl32(r, 14) ^ l;
  l = rotl32(l, 10) ^ r;
  r = rotl32(r, 1);
}

void permute(uint32_t a[8], int j) {
  for (int i = 4; i < 8; ++i) a[i] = rotl32(a[i], j);
  for (int r = 0; r < 8; ++r) {
    sub_crumb(a[0], a[1], a[2], a[3]);
    sub_crumb(a[5], a[6], a[7], a[4]);
    for (int k = 0; k < 4; ++k) mix_word(a[k], a[k + 4]);
    a[0] ^= kLuffaSteps[j][r][0];
    a[4] ^= kLuffaSteps[j][r][1];
  }
}

void round(uint32_t v[5][8], const uint32_t m[8]) {
  inject(v, m);
  for (int j = 0; j < 5; ++j) permute(v[j], j);
}

void round_block(uint32_t v[5][8], const unsigned char *p) {
  uint32_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load32be(p + 4 * i);
  round(v, m);
}

}  // namespace

void luffa512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t v[5][8];
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i) v[j][i] = kLuffaIv[j][i];
  size_t off = 0;
  for (; len - off >= 32; off += 32) round_block(v, in + off);
  unsigned char block[32] = {};
  const size_t rest = len - off;
  copy_tail(block, in + off, rest);
  block[rest] = 0x80;
  round_block(v, block);
  const uint32_t zero[8] = {};
  for (int half = 0; half < 2; ++half) {
    round(v, zero);
    for (int i = 0; i < 8; ++i) store32be(out + 32 * half + 4 * i, v[0][i] ^ v[1][i] ^ v[2][i] ^ v[3][i] ^ v[4][i]);
  }
}

}  // namespace halvoren::x11
