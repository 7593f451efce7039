// SIMD-512 message transform as a fast number-theoretic transform, on
// sixteen 16-bit lanes per AVX2 register; shared by the AVX2 and AVX-512
// builds (each includes it inside its own anonymous namespace, with
// X11_TARGET set to its target attribute). Include simd_tables.h and
// <immintrin.h> first (at file scope).
//
// y[i] = sum_j x_j w^(ij) + offset(i) mod 257 with w = 41, i = 16 q + r and
// j = j1 + 16 j2, splits (w^16 = 2) as
//   y[16 q + r] = sum_j1 2^(q j1) w^(r j1) sum_j2 2^(r j2) x[j1 + 16 j2]:
// a 16-point transform across the registers X[j2] (lanes j1, bytes as they
// come), the twiddles w^(r j1) lane-wise, a 16 x 16 transpose, and a second
// 16-point transform across registers, which leaves output group q in
// register q, lane r. The 16-point transforms are radix 4 x 4 with powers
// of 2 (2^8 = -1) as multipliers, i.e. shifts.
//
// Reductions are lazy: (x & 255) - (x >> 8) keeps the residue of any 16-bit
// x and lands in [-127, 383]. The comments give the bounds each step keeps,
// so no 16-bit sum or shift overflows.
#pragma once

#ifndef X11_TARGET
#define X11_TARGET
#endif

namespace ntt {

struct Tables {
  int16_t twiddle[16][16];    // [r][j1]: w^(r j1), centred to [-128, 128]
  int16_t offset[2][16][16];  // [final][q][r]: offset(16 q + r)
};

constexpr Tables make_tables() {
  Tables t{};
  const auto &s = halvoren::x11::detail::kSimd;
  for (int r = 0; r < 16; ++r)
    for (int j = 0; j < 16; ++j) {
      const int v = s.pow[(r * j) & 255];
      t.twiddle[r][j] = static_cast<int16_t>(v > 128 ? v - 257 : v);
    }
  for (int q = 0; q < 16; ++q)
    for (int r = 0; r < 16; ++r) {
      t.offset[0][q][r] = static_cast<int16_t>(s.offset[16 * q + r]);
      t.offset[1][q][r] = static_cast<int16_t>(s.offset_final[16 * q + r]);
    }
  return t;
}
alignas(32) inline constexpr Tables kTables = make_tables();

// Same residue, in [-127, 383].
X11_TARGET inline __m256i reduce(__m256i x) {
  return _mm256_sub_epi16(_mm256_and_si256(x, _mm256_set1_epi16(255)), _mm256_srai_epi16(x, 8));
}
// The negated residue, in [-383, 127].
X11_TARGET inline __m256i reduce_negated(__m256i x) {
  return _mm256_sub_epi16(_mm256_srai_epi16(x, 8), _mm256_and_si256(x, _mm256_set1_epi16(255)));
}

// x 2^E, reduced (in [-383, 383]); needs |x 2^(E mod 8)| < 2^15.
template <int E>
X11_TARGET inline __m256i times_pow2(__m256i x) {
  constexpr int k = E % 8;
  const __m256i shifted = k ? _mm256_slli_epi16(x, k) : x;
  return (E / 8) % 2 ? reduce_negated(shifted) : reduce(shifted);
}

// 4-point transform with root 2^4: out[r] = sum_j in[j] 16^(r j). With
// ReduceOdd the difference in[1] - in[3] is reduced before it is scaled;
// without, it must stay within 2047.
template <bool ReduceOdd>
X11_TARGET inline void dft4(__m256i a0, __m256i a1, __m256i a2, __m256i a3, __m256i &o0, __m256i &o1, __m256i &o2,
                            __m256i &o3) {
  const __m256i s02 = _mm256_add_epi16(a0, a2), d02 = _mm256_sub_epi16(a0, a2);
  const __m256i s13 = _mm256_add_epi16(a1, a3);
  __m256i d13 = _mm256_sub_epi16(a1, a3);
  if constexpr (ReduceOdd) d13 = reduce(d13);
  d13 = _mm256_slli_epi16(d13, 4);
  o0 = _mm256_add_epi16(s02, s13);
  o2 = _mm256_sub_epi16(s02, s13);
  o1 = _mm256_add_epi16(d02, d13);
  o3 = _mm256_sub_epi16(d02, d13);
}

// p[Jl][R0] times 2^(R0 Jl), bytes as they are, anything larger reduced first.
template <int N, int R0, int Jl>
X11_TARGET inline void twiddle(__m256i p[4][4]) {
  if constexpr (N == 4)
    p[Jl][R0] = times_pow2<R0 * Jl>(p[Jl][R0]);
  else
    p[Jl][R0] = times_pow2<R0 * Jl>(reduce(p[Jl][R0]));
}

// out[r] = sum_(j < N) in[j] 2^(r j) for r < 16, with r = r0 + 4 r1 and
// j = jl + 4 jh: per jl a 4-point transform over jh (nothing for N = 4),
// the multipliers 2^(r0 jl), then per r0 a 4-point transform over jl.
//   N = 4, bytes in [0, 255]: |out| <= 12894.
//   N = 8, bytes in [0, 255]: |out| <= 17740.
//   N = 16, |in| <= 383:       |out| <= 25661.
template <int N>
X11_TARGET inline void dft16(const __m256i *in, __m256i out[16]) {
  static_assert(N == 4 || N == 8 || N == 16);
  __m256i p[4][4];  // [jl][r0]
  for (int jl = 0; jl < 4; ++jl) {
    if constexpr (N == 4) {
      for (int r0 = 0; r0 < 4; ++r0) p[jl][r0] = in[jl];
    } else if constexpr (N == 8) {
      const __m256i hi16 = _mm256_slli_epi16(in[jl + 4], 4);  // |.| <= 4080
      p[jl][0] = _mm256_add_epi16(in[jl], in[jl + 4]);
      p[jl][1] = _mm256_add_epi16(in[jl], hi16);
      p[jl][2] = _mm256_sub_epi16(in[jl], in[jl + 4]);
      p[jl][3] = _mm256_sub_epi16(in[jl], hi16);
    } else {
      dft4<false>(in[jl], in[jl + 4], in[jl + 8], in[jl + 12], p[jl][0], p[jl][1], p[jl][2], p[jl][3]);
    }
  }
  // Bytes (N = 4) take a shift up to 2^6 as they are; larger values are
  // reduced first. The multiplied ones end in [-383, 383].
  twiddle<N, 1, 1>(p);
  twiddle<N, 1, 2>(p);
  twiddle<N, 1, 3>(p);
  twiddle<N, 2, 1>(p);
  twiddle<N, 2, 2>(p);
  twiddle<N, 2, 3>(p);
  twiddle<N, 3, 1>(p);
  twiddle<N, 3, 2>(p);
  twiddle<N, 3, 3>(p);
  // Column r0 = 0 is not multiplied: for N = 16 its terms reach 1532.
  dft4<N == 16>(p[0][0], p[1][0], p[2][0], p[3][0], out[0], out[4], out[8], out[12]);
  for (int r0 = 1; r0 < 4; ++r0)
    dft4<false>(p[0][r0], p[1][r0], p[2][r0], p[3][r0], out[r0], out[r0 + 4], out[r0 + 8], out[r0 + 12]);
}

// a * b mod 257 from the exact 32-bit product (hi 2^16 + lo, 2^16 = 1):
// |b| <= 128 and |a| <= 17740 give a result within [-290, 290].
X11_TARGET inline __m256i mulmod(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
  return _mm256_add_epi16(hi,
                          _mm256_sub_epi16(_mm256_and_si256(lo, _mm256_set1_epi16(255)), _mm256_srli_epi16(lo, 8)));
}

// 16 x 16 transpose of 16-bit elements: out[c] lane r = in[r] lane c.
X11_TARGET inline void transpose16(const __m256i in[16], __m256i out[16]) {
  __m256i a[16], b[16], c[16];
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm256_unpacklo_epi16(in[2 * i], in[2 * i + 1]);
    a[2 * i + 1] = _mm256_unpackhi_epi16(in[2 * i], in[2 * i + 1]);
  }
  // a[2i + h], per 128-bit half, rows 2i, 2i+1 of columns 4h..4h+3.
  for (int i = 0; i < 4; ++i)
    for (int h = 0; h < 2; ++h) {
      b[4 * i + 2 * h] = _mm256_unpacklo_epi32(a[4 * i + h], a[4 * i + 2 + h]);
      b[4 * i + 2 * h + 1] = _mm256_unpackhi_epi32(a[4 * i + h], a[4 * i + 2 + h]);
    }
  // b[4i + m], per half, rows 4i..4i+3 of columns 2m, 2m+1.
  for (int i = 0; i < 2; ++i)
    for (int m = 0; m < 4; ++m) {
      c[8 * i + 2 * m] = _mm256_unpacklo_epi64(b[8 * i + m], b[8 * i + 4 + m]);
      c[8 * i + 2 * m + 1] = _mm256_unpackhi_epi64(b[8 * i + m], b[8 * i + 4 + m]);
    }
  // c[8i + n], per half, rows 8i..8i+7 of column n (n + 8 in the high half).
  for (int n = 0; n < 8; ++n) {
    out[n] = _mm256_permute2x128_si256(c[n], c[8 + n], 0x20);
    out[n + 8] = _mm256_permute2x128_si256(c[n], c[8 + n], 0x31);
  }
}

// The 32 expanded message words of each ladder (z[k] lane l is word k of
// ladder l) of a block whose bytes from `used` on are zero.
X11_TARGET inline void expand(__m256i z[32], const unsigned char *block, int used, bool final) {
  __m256i x[8], t[16], u[16], y[16];
  const int n = used <= 64 ? 4 : 8;
  for (int j2 = 0; j2 < n; ++j2)
    x[j2] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * j2)));
  if (n == 4)
    dft16<4>(x, t);
  else
    dft16<8>(x, t);
  t[0] = reduce(t[0]);  // w^0 = 1
  for (int r = 1; r < 16; ++r)
    t[r] = mulmod(t[r], _mm256_load_si256(reinterpret_cast<const __m256i *>(kTables.twiddle[r])));
  transpose16(t, u);
  dft16<16>(u, y);
  // Offset added, reduced to [-127, 383], then centred to [-128, 128].
  const __m256i c128 = _mm256_set1_epi16(128), c257 = _mm256_set1_epi16(257);
  for (int q = 0; q < 16; ++q) {
    const __m256i v = reduce(
        _mm256_add_epi16(y[q], _mm256_load_si256(reinterpret_cast<const __m256i *>(kTables.offset[final][q]))));
    y[q] = _mm256_sub_epi16(v, _mm256_and_si256(_mm256_cmpgt_epi16(v, c128), c257));
  }
  // Words 0-15 pair outputs 2l, 2l + 1 of a group (neighbouring lanes
  // already), lifted by 185; words 16-31 pair group a with group a + 8,
  // even outputs then odd, lifted by 233.
  for (int q = 0; q < 16; ++q) z[q] = _mm256_mullo_epi16(y[q], _mm256_set1_epi16(185));
  for (int a = 0; a < 8; ++a) {
    const __m256i lo = _mm256_mullo_epi16(y[a], _mm256_set1_epi16(233));
    const __m256i hi = _mm256_mullo_epi16(y[a + 8], _mm256_set1_epi16(233));
    z[16 + a] = _mm256_blend_epi16(lo, _mm256_slli_epi32(hi, 16), 0xaa);
    z[24 + a] = _mm256_blend_epi16(_mm256_srli_epi32(lo, 16), hi, 0xaa);
  }
}

}  // namespace ntt
