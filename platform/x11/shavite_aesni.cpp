// SHAvite-3-512 with AES-NI: AESENC does an AES round and the following
// round-key addition in one instruction. The message expansion runs one
// round ahead of the cipher in a window of eight registers (the 32 most
// recent key words), so no round key goes through memory.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("aes,ssse3")))

constexpr uint32_t kIv[16] = {
    0x72fccdd8, 0x79ca4727, 0x128a077b, 0x40d55aec, 0xd1901a06, 0x430ae307, 0xb29f5cd1, 0xdf07fbfc,
    0x8e45d73d, 0x681ab538, 0xbde86578, 0xdd577e47, 0xe275eade, 0x502d9fcd, 0xb9357178, 0x022a4b9a,
};

X11_TARGET inline __m128i ld(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }

X11_TARGET inline __m128i f4(__m128i x, const __m128i *k) {
  x = _mm_aesenc_si128(_mm_xor_si128(x, k[0]), k[1]);
  x = _mm_aesenc_si128(x, k[2]);
  x = _mm_aesenc_si128(x, k[3]);
  return _mm_aesenc_si128(x, _mm_setzero_si128());
}

// Round r: the branch roles turn by one position each round.
X11_TARGET inline void round(__m128i p[4], int r, const __m128i k[8]) {
  const int o = (4 - r % 4) % 4;
  p[o] = _mm_xor_si128(p[o], f4(p[(o + 1) % 4], k));
  p[(o + 2) % 4] = _mm_xor_si128(p[(o + 2) % 4], f4(p[(o + 3) % 4], k + 4));
}

// The next 32 key words from the previous 32, in place. Chunk j (0: the
// message itself) is non-linear when odd; `cnt` is the counter pattern
// for the four chunks that take it.
// The eight AES rounds only read the previous chunk, so they run side by
// side; only the XOR of each result with the word group before it (the
// AES round key, zero here) is a chain.
X11_TARGET inline void expand_nonlinear(__m128i k[8], int chunk, const __m128i cnt[4]) {
  __m128i a[8];
  for (int g = 0; g < 8; ++g)
    a[g] = _mm_aesenc_si128(_mm_shuffle_epi32(k[g], _MM_SHUFFLE(0, 3, 2, 1)), _mm_setzero_si128());
  if (chunk == 1) a[0] = _mm_xor_si128(a[0], cnt[0]);
  if (chunk == 5) a[1] = _mm_xor_si128(a[1], cnt[1]);
  if (chunk == 9) a[7] = _mm_xor_si128(a[7], cnt[2]);
  if (chunk == 13) a[6] = _mm_xor_si128(a[6], cnt[3]);
  k[0] = _mm_xor_si128(a[0], k[7]);
  for (int g = 1; g < 8; ++g) k[g] = _mm_xor_si128(a[g], k[g - 1]);
}

// rk[i..i+3] ^= rk[i-7..i-4]: the last three words of the register before
// last and the first word of the last one.
X11_TARGET inline void expand_linear(__m128i k[8]) {
  for (int g = 0; g < 8; ++g) k[g] = _mm_xor_si128(k[g], _mm_alignr_epi8(k[(g + 7) & 7], k[(g + 6) & 7], 4));
}

X11_TARGET void compress(__m128i h[4], const unsigned char *block, uint64_t counter) {
  const uint32_t c0 = static_cast<uint32_t>(counter), c1 = static_cast<uint32_t>(counter >> 32);
  const __m128i cnt[4] = {
      _mm_set_epi32(-1, 0, static_cast<int>(c1), static_cast<int>(c0)),
      _mm_set_epi32(static_cast<int>(~c0), static_cast<int>(c1), 0, 0),
      _mm_set_epi32(static_cast<int>(~c1), static_cast<int>(c0), 0, 0),
      _mm_set_epi32(-1, 0, static_cast<int>(c0), static_cast<int>(c1)),
  };
  __m128i k[8];
  for (int g = 0; g < 8; ++g) k[g] = ld(block + 16 * g);
  __m128i p[4] = {h[0], h[1], h[2], h[3]};
  round(p, 0, k);
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
    if (r & 1)
      expand_nonlinear(k, r, cnt);
    else
      expand_linear(k);
    round(p, r, k);
  }
  // Fourteen rounds leave the roles turned by two.
  for (int i = 0; i < 4; ++i) h[i] = _mm_xor_si128(h[i], p[(i + 2) % 4]);
}

}  // namespace

X11_TARGET void shavite512_aesni(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m128i h[4];
  for (int i = 0; i < 4; ++i) h[i] = ld(kIv + 4 * i);
  counted_blocks(h, in, len, 18, shavite512_trailer, compress);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), h[i]);
}

}  // namespace halvoren::x11
