// JH-512 (42 rounds), in the bit-sliced form of E8: the 1024-bit state is
// eight 128-bit words x0..x7; bit i of (x0, x2, x4, x6) is the 4-bit element
// 2i and bit i of (x1, x3, x5, x7) the element 2i + 1. The element permutation
// of each round becomes a swap of bit groups in the odd words, and the round
// constants are the usual ones with their even and odd bits separated.
#include "platform/x11/common.h"
#include "platform/x11/jh_constants.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

struct W128 {
  uint64_t lo, hi;  // bytes 0..7 and 8..15, little-endian
};

// Both S-boxes at once: where a constant bit is 1, S1, else S0.
constexpr void sbox(uint64_t &m0, uint64_t &m1, uint64_t &m2, uint64_t &m3, uint64_t cc) {
  m3 = ~m3;
  m0 ^= ~m2 & cc;
  const uint64_t t = cc ^ (m0 & m1);
  m0 ^= m2 & m3;
  m3 ^= ~m1 & m2;
  m1 ^= m0 & m2;
  m2 ^= m0 & ~m3;
  m0 ^= m1 | m3;
  m3 ^= m1 & m2;
  m1 ^= t & m0;
  m2 ^= t;
}

// The linear map L on elements (a, b) = (m0..m3, m4..m7).
constexpr void mix(uint64_t &m0, uint64_t &m1, uint64_t &m2, uint64_t &m3, uint64_t &m4, uint64_t &m5, uint64_t &m6,
                   uint64_t &m7) {
  m4 ^= m1;
  m5 ^= m2;
  m6 ^= m0 ^ m3;
  m7 ^= m0;
  m0 ^= m5;
  m1 ^= m6;
  m2 ^= m4 ^ m7;
  m3 ^= m4;
}

template <int N>
constexpr uint64_t swap_bits(uint64_t x) {
  constexpr uint64_t masks[6] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0f0f0f0f0f0f0f0fULL,
                                 0x00ff00ff00ff00ffULL, 0x0000ffff0000ffffULL, 0x00000000ffffffffULL};
  constexpr int shift = 1 << N;
  return ((x & masks[N]) << shift) | ((x >> shift) & masks[N]);
}

constexpr void swap_odd(uint64_t x[16], int r) {
  for (int w = 1; w < 8; w += 2) {
    uint64_t &lo = x[2 * w], &hi = x[2 * w + 1];
    switch (r) {
      case 0:
        lo = swap_bits<0>(lo);
        hi = swap_bits<0>(hi);
        break;
      case 1:
        lo = swap_bits<1>(lo);
        hi = swap_bits<1>(hi);
        break;
      case 2:
        lo = swap_bits<2>(lo);
        hi = swap_bits<2>(hi);
        break;
      case 3:
        lo = swap_bits<3>(lo);
        hi = swap_bits<3>(hi);
        break;
      case 4:
        lo = swap_bits<4>(lo);
        hi = swap_bits<4>(hi);
        break;
      case 5:
        lo = swap_bits<5>(lo);
        hi = swap_bits<5>(hi);
        break;
      default: {
        const uint64_t t = lo;
        lo = hi;
        hi = t;
      }
    }
  }
}

// x[2w] / x[2w + 1]: low / high half of word w.
constexpr void e8(uint64_t x[16]) {
  for (int r = 0; r < 42; ++r) {
    const uint64_t *c = kJhConstants.rc[r];
    for (int h = 0; h < 2; ++h) {
      sbox(x[0 + h], x[4 + h], x[8 + h], x[12 + h], c[h]);
      sbox(x[2 + h], x[6 + h], x[10 + h], x[14 + h], c[2 + h]);
      mix(x[0 + h], x[4 + h], x[8 + h], x[12 + h], x[2 + h], x[6 + h], x[10 + h], x[14 + h]);
    }
    swap_odd(x, r % 7);
  }
}

struct State {
  uint64_t x[16];
};

// H(0) = F8(H(-1), 0) with H(-1) holding the digest size, 512, in its first two bytes.
constexpr State make_iv() {
  State s{};
  s.x[0] = 0x0002;  // bytes 0x02, 0x00 little-endian
  e8(s.x);
  return s;
}
constexpr State kIv = make_iv();

void f8(State *s, const unsigned char *block) {
  uint64_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load64le(block + 8 * i);
  for (int i = 0; i < 8; ++i) s->x[i] ^= m[i];
  e8(s->x);
  for (int i = 0; i < 8; ++i) s->x[8 + i] ^= m[i];
}

}  // namespace

void jh512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  State s = kIv;
  jh512_blocks(&s, in, len, f8);
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, s.x[8 + i]);
}

}  // namespace halvoren::x11
