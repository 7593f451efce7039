// JH-512 on 128-bit registers: each 128-bit word of the bit-sliced state is
// one register; two S-boxes (even and odd words), the linear map, then a
// swap of bit groups inside the odd words (jh_constants.h).
//
// Included by jh_sse2.cpp and jh_avx512.cpp, each defining X11_TARGET (its
// target attribute), X11_JH_AVX512 (0 or 1: three-input logic instructions
// for the S-boxes and the linear map) and X11_JH_NAME (the function to
// define); everything else stays local to the including file.
#pragma once

#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/jh_constants.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#if X11_JH_AVX512
// Truth tables for _mm_ternarylogic_epi64(a, b, c, imm): imm = f(0xf0, 0xcc, 0xaa).
constexpr int kXorAnd = 0xf0 ^ (0xcc & 0xaa);          // a ^ (b & c)
constexpr int kXorAndNot = 0xf0 ^ (~0xcc & 0xaa);      // a ^ (~b & c)
constexpr int kXorAndNotC = 0xf0 ^ (0xcc & ~0xaa);     // a ^ (b & ~c)
constexpr int kXorOr = 0xf0 ^ (0xcc | 0xaa);           // a ^ (b | c)
constexpr int kXor3 = 0xf0 ^ 0xcc ^ 0xaa;              // a ^ b ^ c
constexpr int kNotXorAndNot = ~0xf0 ^ (~0xcc & 0xaa);  // ~a ^ (~b & c)

template <int Imm>
X11_TARGET inline __m128i tl(__m128i a, __m128i b, __m128i c) {
  return _mm_ternarylogic_epi64(a, b, c, Imm & 0xff);
}

// The complement of m3 that starts the S-box is folded into the first two
// instructions that read m3.
X11_TARGET inline void sbox(__m128i &m0, __m128i &m1, __m128i &m2, __m128i &m3, __m128i cc) {
  m0 = tl<kXorAndNot>(m0, m2, cc);
  const __m128i t = tl<kXorAnd>(cc, m0, m1);
  m0 = tl<kXorAndNotC>(m0, m2, m3);
  m3 = tl<kNotXorAndNot>(m3, m1, m2);
  m1 = tl<kXorAnd>(m1, m0, m2);
  m2 = tl<kXorAndNotC>(m2, m0, m3);
  m0 = tl<kXorOr>(m0, m1, m3);
  m3 = tl<kXorAnd>(m3, m1, m2);
  m1 = tl<kXorAnd>(m1, t, m0);
  m2 = _mm_xor_si128(m2, t);
}

X11_TARGET inline __m128i xor3(__m128i a, __m128i b, __m128i c) { return tl<kXor3>(a, b, c); }
#else
X11_TARGET inline void sbox(__m128i &m0, __m128i &m1, __m128i &m2, __m128i &m3, __m128i cc) {
  m3 = _mm_xor_si128(m3, _mm_set1_epi32(-1));
  m0 = _mm_xor_si128(m0, _mm_andnot_si128(m2, cc));
  const __m128i t = _mm_xor_si128(cc, _mm_and_si128(m0, m1));
  m0 = _mm_xor_si128(m0, _mm_and_si128(m2, m3));
  m3 = _mm_xor_si128(m3, _mm_andnot_si128(m1, m2));
  m1 = _mm_xor_si128(m1, _mm_and_si128(m0, m2));
  m2 = _mm_xor_si128(m2, _mm_andnot_si128(m3, m0));
  m0 = _mm_xor_si128(m0, _mm_or_si128(m1, m3));
  m3 = _mm_xor_si128(m3, _mm_and_si128(m1, m2));
  m1 = _mm_xor_si128(m1, _mm_and_si128(t, m0));
  m2 = _mm_xor_si128(m2, t);
}

X11_TARGET inline __m128i xor3(__m128i a, __m128i b, __m128i c) { return _mm_xor_si128(a, _mm_xor_si128(b, c)); }
#endif

X11_TARGET inline void mix(__m128i &m0, __m128i &m1, __m128i &m2, __m128i &m3, __m128i &m4, __m128i &m5, __m128i &m6,
                           __m128i &m7) {
  m4 = _mm_xor_si128(m4, m1);
  m5 = _mm_xor_si128(m5, m2);
  m6 = xor3(m6, m0, m3);
  m7 = _mm_xor_si128(m7, m0);
  m0 = _mm_xor_si128(m0, m5);
  m1 = _mm_xor_si128(m1, m6);
  m2 = xor3(m2, m4, m7);
  m3 = _mm_xor_si128(m3, m4);
}

// Exchange neighbouring groups of 2^N bits.
template <int N>
X11_TARGET inline __m128i swap_bits(__m128i x) {
  if constexpr (N == 0 || N == 1 || N == 2) {
    constexpr uint64_t masks[3] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0f0f0f0f0f0f0f0fULL};
    const __m128i m = _mm_set1_epi64x(static_cast<long long>(masks[N]));
#if X11_JH_AVX512
    // (x << s) where the mask is clear, (x >> s) where it is set.
    constexpr int kSelect = (0xf0 & ~0xaa) | (0xcc & 0xaa);
    return _mm_ternarylogic_epi64(_mm_slli_epi64(x, 1 << N), _mm_srli_epi64(x, 1 << N), m, kSelect & 0xff);
#else
    return _mm_or_si128(_mm_slli_epi64(_mm_and_si128(x, m), 1 << N), _mm_and_si128(_mm_srli_epi64(x, 1 << N), m));
#endif
  } else if constexpr (N == 3) {
#if X11_JH_AVX512
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
#else
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
#endif
  } else if constexpr (N == 4) {
#if X11_JH_AVX512
    return _mm_rol_epi32(x, 16);
#else
    return _mm_or_si128(_mm_slli_epi32(x, 16), _mm_srli_epi32(x, 16));
#endif
  } else if constexpr (N == 5) {
    return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
  } else {
    return _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2));
  }
}

template <int N>
X11_TARGET inline void round(__m128i x[8], int r) {
  const __m128i *c = reinterpret_cast<const __m128i *>(kJhConstants.rc[r]);
  sbox(x[0], x[2], x[4], x[6], _mm_loadu_si128(c));
  sbox(x[1], x[3], x[5], x[7], _mm_loadu_si128(c + 1));
  mix(x[0], x[2], x[4], x[6], x[1], x[3], x[5], x[7]);
  x[1] = swap_bits<N>(x[1]);
  x[3] = swap_bits<N>(x[3]);
  x[5] = swap_bits<N>(x[5]);
  x[7] = swap_bits<N>(x[7]);
}

X11_TARGET void e8(__m128i x[8]) {
  for (int r = 0; r < 42; r += 7) {
    round<0>(x, r);
    round<1>(x, r + 1);
    round<2>(x, r + 2);
    round<3>(x, r + 3);
    round<4>(x, r + 4);
    round<5>(x, r + 5);
    round<6>(x, r + 6);
  }
}

struct Regs {
  __m128i x[8];
};

X11_TARGET void f8(Regs *s, const unsigned char *block) {
  __m128i m[4];
  for (int i = 0; i < 4; ++i) m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
  for (int i = 0; i < 4; ++i) s->x[i] = _mm_xor_si128(s->x[i], m[i]);
  e8(s->x);
  for (int i = 0; i < 4; ++i) s->x[4 + i] = _mm_xor_si128(s->x[4 + i], m[i]);
}

struct Start {
  alignas(16) uint64_t w[16];
};

// H(0) = F8(H(-1), 0), H(-1) holding 512 in its first two bytes (big-endian):
// the same for every message, so computed once.
X11_TARGET Start make_start() {
  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm_setzero_si128();
  x[0] = _mm_set_epi32(0, 0, 0, 0x0002);
  e8(x);
  Start s;
  for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i *>(s.w + 2 * i), x[i]);
  return s;
}

}  // namespace

X11_TARGET void X11_JH_NAME(const unsigned char *in, size_t len, unsigned char out[64]) {
  static const Start kStart = make_start();
  Regs s;
  for (int i = 0; i < 8; ++i) s.x[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(kStart.w + 2 * i));
  jh512_blocks(&s, in, len, f8);
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), s.x[4 + i]);
#if X11_JH_AVX512
  // The compiler copies and clears the state and the block with 256-bit
  // moves but leaves without VZEROUPPER here; the next stage's SSE code
  // (block clears, AES-NI) would then pay for the dirty upper halves.
  _mm256_zeroupper();
#endif
}

}  // namespace halvoren::x11
