// CubeHash16/32-512 on four 256-bit registers: a0, a1 the first half of
// the state (index bit j: which register), b0, b1 the second.
//
// Inside a register, word (k, l, m) (index bits 2..0) sits in lane
// 4 m + 2 k + l. Of the four swaps of a round, j is register renaming,
// k and l are shuffles within 128-bit lanes, and only m, done on the
// second half right after its last use in the round, crosses the 128-bit
// lanes (three cycles), where it overlaps the k swap of the first half:
// six cycles per round on the dependency chain, against seven with m and
// k the other way round.
//
// Included by cubehash_avx2.cpp and cubehash_avx512.cpp, each defining
// X11_TARGET (its target attribute), X11_CUBEHASH_AVX512 (0 or 1:
// one-instruction rotations) and X11_CUBEHASH_NAME (the function to
// define); everything else stays local to the including file.
#pragma once

#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/cubehash_constants.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

template <int N>
X11_TARGET inline __m256i rotl(__m256i x) {
#if X11_CUBEHASH_AVX512
  return _mm256_rol_epi32(x, N);
#else
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
#endif
}

X11_TARGET void rounds(__m256i &a0, __m256i &a1, __m256i &b0, __m256i &b1, int n) {
  for (int r = 0; r < n; ++r) {
    b0 = _mm256_add_epi32(b0, a0);
    b1 = _mm256_add_epi32(b1, a1);
    // rotate by 7, swap j (the registers), xor
    const __m256i t0 = rotl<7>(a1), t1 = rotl<7>(a0);
    a0 = _mm256_xor_si256(t0, b0);
    a1 = _mm256_xor_si256(t1, b1);
    // swap l in the second half, add
    b0 = _mm256_add_epi32(_mm256_shuffle_epi32(b0, _MM_SHUFFLE(2, 3, 0, 1)), a0);
    b1 = _mm256_add_epi32(_mm256_shuffle_epi32(b1, _MM_SHUFFLE(2, 3, 0, 1)), a1);
    // rotate by 11, swap k, xor
    a0 = _mm256_xor_si256(_mm256_shuffle_epi32(rotl<11>(a0), _MM_SHUFFLE(1, 0, 3, 2)), b0);
    a1 = _mm256_xor_si256(_mm256_shuffle_epi32(rotl<11>(a1), _MM_SHUFFLE(1, 0, 3, 2)), b1);
    // swap m in the second half (the 128-bit lanes)
    b0 = _mm256_permute4x64_epi64(b0, _MM_SHUFFLE(1, 0, 3, 2));
    b1 = _mm256_permute4x64_epi64(b1, _MM_SHUFFLE(1, 0, 3, 2));
  }
}

// Eight words in index order to the register order above, and back.
X11_TARGET inline __m256i to_lanes(__m256i x) {
  return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}
X11_TARGET inline __m256i from_lanes(__m256i x) {
  return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
X11_TARGET inline __m256i load_lanes(const void *p) {
  return to_lanes(_mm256_loadu_si256(static_cast<const __m256i *>(p)));
}

struct Regs {
  __m256i a0, a1, b0, b1;
};

X11_TARGET void absorb(Regs *s, const unsigned char *p) {
  s->a0 = _mm256_xor_si256(s->a0, load_lanes(p));
  rounds(s->a0, s->a1, s->b0, s->b1, kCubeHashRounds);
}

}  // namespace

X11_TARGET void X11_CUBEHASH_NAME(const unsigned char *in, size_t len, unsigned char out[64]) {
  Regs s{load_lanes(kCubeHashIv.x), load_lanes(kCubeHashIv.x + 8), load_lanes(kCubeHashIv.x + 16),
         load_lanes(kCubeHashIv.x + 24)};
  cubehash512_blocks(&s, in, len, absorb);
  // Word 31 (k = l = m = 1) is lane 7 in either order.
  s.b1 = _mm256_xor_si256(s.b1, _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
  rounds(s.a0, s.a1, s.b0, s.b1, 10 * kCubeHashRounds);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), from_lanes(s.a0));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), from_lanes(s.a1));
}

}  // namespace halvoren::x11
