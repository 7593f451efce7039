// BLAKE-512 on 256-bit registers: the 4 x 4 state is four row registers,
// so the four column (then diagonal) G functions run at once.
//
// Included by blake_avx2.cpp and blake_avx512.cpp, each defining
// X11_TARGET (its target attribute), X11_BLAKE_AVX512 (0 or 1: one-instruction
// rotations) and X11_BLAKE_NAME (the function to define); everything else
// stays local to the including file.
#pragma once

#include <immintrin.h>

#include "platform/x11/blake_constants.h"
#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

X11_TARGET inline __m256i rotr32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
X11_TARGET inline __m256i rotr16(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1, 10,
                                     11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, m);
}
template <int N>
X11_TARGET inline __m256i rotr(__m256i x) {
#if X11_BLAKE_AVX512
  return _mm256_ror_epi64(x, N);
#else
  return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
#endif
}

#if !X11_BLAKE_AVX512
// Message words for four G functions, G function (i + 3 Shift) % 4 in lane
// i: x = m[s0] ^ c[s1], y = m[s1] ^ c[s0].
template <int Shift>
X11_TARGET inline void words(const uint64_t m[16], const uint8_t *s, __m256i &x, __m256i &y) {
  long long xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t *g = s + 2 * ((i + 3 * Shift) % 4);
    xs[i] = static_cast<long long>(m[g[0]] ^ kBlakePi[g[1]]);
    ys[i] = static_cast<long long>(m[g[1]] ^ kBlakePi[g[0]]);
  }
  x = _mm256_setr_epi64x(xs[0], xs[1], xs[2], xs[3]);
  y = _mm256_setr_epi64x(ys[0], ys[1], ys[2], ys[3]);
}
#endif

#if X11_BLAKE_AVX512
// The message words as vector gathers: per round and half round (columns,
// diagonals), the indices of x and y (as in words()) and the constants
// they are xored with.
struct WordTables {
  int64_t index[16][2][2][4];
  uint64_t pi[16][2][2][4];
};

constexpr WordTables make_word_tables() {
  WordTables t{};
  for (int r = 0; r < 16; ++r)
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 4; ++i) {
        const uint8_t *g = kBlakeSigma[r % 10] + 8 * h + 2 * ((i + 3 * h) % 4);
        t.index[r][h][0][i] = g[0];
        t.pi[r][h][0][i] = kBlakePi[g[1]];
        t.index[r][h][1][i] = g[1];
        t.pi[r][h][1][i] = kBlakePi[g[0]];
      }
  return t;
}
alignas(32) constexpr WordTables kWords = make_word_tables();

X11_TARGET inline __m256i ld(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }

// m[index[i]] in lane i, from the sixteen words in four registers.
X11_TARGET inline __m256i gather16(const __m256i m[4], __m256i index) {
  const __m256i lo = _mm256_permutex2var_epi64(m[0], index, m[1]), hi = _mm256_permutex2var_epi64(m[2], index, m[3]);
  return _mm256_mask_blend_epi64(_mm256_test_epi64_mask(index, _mm256_set1_epi64x(8)), lo, hi);
}

X11_TARGET inline void words(const __m256i m[4], int r, int h, __m256i &x, __m256i &y) {
  x = _mm256_xor_si256(gather16(m, ld(kWords.index[r][h][0])), ld(kWords.pi[r][h][0]));
  y = _mm256_xor_si256(gather16(m, ld(kWords.index[r][h][1])), ld(kWords.pi[r][h][1]));
}
#endif

X11_TARGET inline void g4(__m256i &a, __m256i &b, __m256i &c, __m256i &d, __m256i x, __m256i y) {
  // The message words are ready early: add them first, off the critical path.
  a = _mm256_add_epi64(_mm256_add_epi64(a, x), b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = _mm256_add_epi64(c, d);
  b = rotr<25>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi64(_mm256_add_epi64(a, y), b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = _mm256_add_epi64(c, d);
  b = rotr<11>(_mm256_xor_si256(b, c));
}

X11_TARGET void compress(__m256i h[2], const unsigned char *block, uint64_t bits) {
#if X11_BLAKE_AVX512
  __m256i m[4];
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                         15, 14, 13, 12, 11, 10, 9, 8);
  for (int i = 0; i < 4; ++i)
    m[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32 * i)), bswap);
#else
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64be(block + 8 * i);
#endif
  __m256i a = h[0], b = h[1];
  __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kBlakePi));
  __m256i d = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(kBlakePi + 4)),
                               _mm256_setr_epi64x(static_cast<long long>(bits), static_cast<long long>(bits), 0, 0));
  for (int r = 0; r < 16; ++r) {
#if !X11_BLAKE_AVX512
    const uint8_t *s = kBlakeSigma[r % 10];
#endif
    __m256i x, y;
#if X11_BLAKE_AVX512
    words(m, r, 0, x, y);
#else
    words<0>(m, s, x, y);
#endif
    g4(a, b, c, d, x, y);
    // Diagonals, with b left in place (it is the last row G finishes, so
    // the other rows' lane moves overlap its last steps): lane i works on
    // (v[(i + 3) % 4], v[4 + i], v[8 + (i + 1) % 4], v[12 + (i + 2) % 4]),
    // diagonal G function (i + 3) % 4.
    a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(2, 1, 0, 3));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(0, 3, 2, 1));
#if X11_BLAKE_AVX512
    words(m, r, 1, x, y);
#else
    words<1>(m, s + 8, x, y);
#endif
    g4(a, b, c, d, x, y);
    a = _mm256_permute4x64_epi64(a, _MM_SHUFFLE(0, 3, 2, 1));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(1, 0, 3, 2));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(2, 1, 0, 3));
  }
  h[0] = _mm256_xor_si256(h[0], _mm256_xor_si256(a, c));
  h[1] = _mm256_xor_si256(h[1], _mm256_xor_si256(b, d));
}

}  // namespace

X11_TARGET void X11_BLAKE_NAME(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i h[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(kBlakeIv)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kBlakeIv + 4))};
  counted_blocks(h, in, len, 16, blake512_trailer, compress);
  // Big-endian output words.
  const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                                         15, 14, 13, 12, 11, 10, 9, 8);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_shuffle_epi8(h[0], bswap));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_shuffle_epi8(h[1], bswap));
}

}  // namespace halvoren::x11
