// SHAvite-3-512 with AES-NI: AESENC does an AES round and the following
// round-key addition in one instruction.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("aes,sse2")))

constexpr uint32_t kIv[16] = {
    0x72fccdd8, 0x79ca4727, 0x128a077b, 0x40d55aec, 0xd1901a06, 0x430ae307, 0xb29f5cd1, 0xdf07fbfc,
    0x8e45d73d, 0x681ab538, 0xbde86578, 0xdd577e47, 0xe275eade, 0x502d9fcd, 0xb9357178, 0x022a4b9a,
};

X11_TARGET inline __m128i ld(const uint32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
X11_TARGET inline void st(uint32_t *p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x); }

// Same expansion as the portable code, four words at a time.
X11_TARGET void expand(uint32_t rk[448], const unsigned char *block, uint64_t counter) {
  std::memcpy(rk, block, 128);  // little-endian words
  const uint32_t c0 = static_cast<uint32_t>(counter), c1 = static_cast<uint32_t>(counter >> 32);
  int i = 32;
  for (;;) {
    for (int g = 0; g < 8; ++g, i += 4) {
      const __m128i x = _mm_shuffle_epi32(ld(rk + i - 32), _MM_SHUFFLE(0, 3, 2, 1));
      st(rk + i, _mm_aesenc_si128(x, ld(rk + i - 4)));
      if (i == 32) {
        rk[32] ^= c0;
        rk[33] ^= c1;
        rk[35] ^= ~0u;
      } else if (i == 164) {
        rk[166] ^= c1;
        rk[167] ^= ~c0;
      } else if (i == 316) {
        rk[318] ^= c0;
        rk[319] ^= ~c1;
      } else if (i == 440) {
        rk[440] ^= c1;
        rk[441] ^= c0;
        rk[443] ^= ~0u;
      }
    }
    if (i == 448) break;
    for (int k = 0; k < 8; ++k, i += 4) st(rk + i, _mm_xor_si128(ld(rk + i - 32), ld(rk + i - 7)));
  }
}

X11_TARGET inline __m128i f4(__m128i x, const uint32_t *k) {
  x = _mm_aesenc_si128(_mm_xor_si128(x, ld(k)), ld(k + 4));
  x = _mm_aesenc_si128(x, ld(k + 8));
  x = _mm_aesenc_si128(x, ld(k + 12));
  return _mm_aesenc_si128(x, _mm_setzero_si128());
}

X11_TARGET void compress(__m128i h[4], const unsigned char *block, uint64_t counter) {
  alignas(16) uint32_t rk[448];
  expand(rk, block, counter);
  __m128i p0 = h[0], p1 = h[1], p2 = h[2], p3 = h[3];
  // Four rounds per pass, naming the branches so no values move.
  for (int r = 0; r < 12; r += 4) {
    const uint32_t *k = rk + 32 * r;
    p0 = _mm_xor_si128(p0, f4(p1, k));
    p2 = _mm_xor_si128(p2, f4(p3, k + 16));
    p3 = _mm_xor_si128(p3, f4(p0, k + 32));
    p1 = _mm_xor_si128(p1, f4(p2, k + 48));
    p2 = _mm_xor_si128(p2, f4(p3, k + 64));
    p0 = _mm_xor_si128(p0, f4(p1, k + 80));
    p1 = _mm_xor_si128(p1, f4(p2, k + 96));
    p3 = _mm_xor_si128(p3, f4(p0, k + 112));
  }
  p0 = _mm_xor_si128(p0, f4(p1, rk + 384));
  p2 = _mm_xor_si128(p2, f4(p3, rk + 400));
  p3 = _mm_xor_si128(p3, f4(p0, rk + 416));
  p1 = _mm_xor_si128(p1, f4(p2, rk + 432));
  h[0] = _mm_xor_si128(h[0], p2);
  h[1] = _mm_xor_si128(h[1], p3);
  h[2] = _mm_xor_si128(h[2], p0);
  h[3] = _mm_xor_si128(h[3], p1);
}

}  // namespace

X11_TARGET void shavite512_aesni(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m128i h[4];
  for (int i = 0; i < 4; ++i) h[i] = ld(kIv + 4 * i);
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(h, in + off, (off + 128) * 8);
  const size_t rest = len - off;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  unsigned char block[256] = {};
  if (rest) std::memcpy(block, in + off, rest);
  block[rest] = 0x80;
  const size_t total = rest <= 109 ? 128 : 256;
  store64le(block + total - 18, bits);  // 128-bit bit count, then the digest size
  block[total - 2] = 0x00;
  block[total - 1] = 0x02;
  if (total == 128) {
    compress(h, block, rest ? bits : 0);
  } else {
    compress(h, block, bits);
    compress(h, block + 128, 0);
  }
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), h[i]);
}

}  // namespace halvoren::x11
