// CubeHash16/32-512 with SSE2: the 32 state words are eight registers; the
// word swaps of a round become register renaming and shuffles within
// registers.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/cubehash_constants.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define SSE2_TARGET __attribute__((target("sse2")))

SSE2_TARGET inline __m128i rotl_128(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

SSE2_TARGET void rounds_sse2(__m128i a[4], __m128i b[4], int n) {
  __m128i a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
  for (int r = 0; r < n; ++r) {
    b0 = _mm_add_epi32(b0, a0);
    b1 = _mm_add_epi32(b1, a1);
    b2 = _mm_add_epi32(b2, a2);
    b3 = _mm_add_epi32(b3, a3);
    // rotate by 7, swap words i and i ^ 8 (register pairs), xor
    __m128i t0 = rotl_128(a2, 7), t1 = rotl_128(a3, 7), t2 = rotl_128(a0, 7), t3 = rotl_128(a1, 7);
    a0 = _mm_xor_si128(t0, b0);
    a1 = _mm_xor_si128(t1, b1);
    a2 = _mm_xor_si128(t2, b2);
    a3 = _mm_xor_si128(t3, b3);
    // swap words i and i ^ 2 inside the upper half, add
    b0 = _mm_add_epi32(_mm_shuffle_epi32(b0, _MM_SHUFFLE(1, 0, 3, 2)), a0);
    b1 = _mm_add_epi32(_mm_shuffle_epi32(b1, _MM_SHUFFLE(1, 0, 3, 2)), a1);
    b2 = _mm_add_epi32(_mm_shuffle_epi32(b2, _MM_SHUFFLE(1, 0, 3, 2)), a2);
    b3 = _mm_add_epi32(_mm_shuffle_epi32(b3, _MM_SHUFFLE(1, 0, 3, 2)), a3);
    // rotate by 11, swap words i and i ^ 4 (neighbouring registers), xor
    t0 = rotl_128(a1, 11);
    t1 = rotl_128(a0, 11);
    t2 = rotl_128(a3, 11);
    t3 = rotl_128(a2, 11);
    a0 = _mm_xor_si128(t0, b0);
    a1 = _mm_xor_si128(t1, b1);
    a2 = _mm_xor_si128(t2, b2);
    a3 = _mm_xor_si128(t3, b3);
    // swap words i and i ^ 1 inside the upper half
    b0 = _mm_shuffle_epi32(b0, _MM_SHUFFLE(2, 3, 0, 1));
    b1 = _mm_shuffle_epi32(b1, _MM_SHUFFLE(2, 3, 0, 1));
    b2 = _mm_shuffle_epi32(b2, _MM_SHUFFLE(2, 3, 0, 1));
    b3 = _mm_shuffle_epi32(b3, _MM_SHUFFLE(2, 3, 0, 1));
  }
  a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3, b[0] = b0, b[1] = b1, b[2] = b2, b[3] = b3;
}

struct Regs {
  __m128i a[4], b[4];
};

SSE2_TARGET void absorb(Regs *s, const unsigned char *p) {
  s->a[0] = _mm_xor_si128(s->a[0], _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
  s->a[1] = _mm_xor_si128(s->a[1], _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
  rounds_sse2(s->a, s->b, kCubeHashRounds);
}

}  // namespace

SSE2_TARGET void cubehash512_sse2(const unsigned char *in, size_t len, unsigned char out[64]) {
  Regs s;
  for (int i = 0; i < 4; ++i) {
    s.a[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kCubeHashIv.x + 4 * i));
    s.b[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kCubeHashIv.x + 16 + 4 * i));
  }
  cubehash512_blocks(&s, in, len, absorb);
  s.b[3] = _mm_xor_si128(s.b[3], _mm_set_epi32(1, 0, 0, 0));
  rounds_sse2(s.a, s.b, 10 * kCubeHashRounds);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), s.a[i]);
}

}  // namespace halvoren::x11
