// SIMD-512 with AVX-512VL (256-bit registers only: 512-bit instructions
// lower the clock for what runs after them): the message transform is the
// two-pass form of simd_expand.h with 16-bit products summed in pairs
// (VPMADDWD); the Feistel steps are unrolled with the eight
// ladders in the lanes of one register, rotations by VPROLD and the
// boolean functions by VPTERNLOG. The chaining value stays in registers.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/simd_blocks.h"
#include "platform/x11/simd_tables.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl")))

// The transform tables of simd_tables.h with neighbouring rows paired as
// the two 16-bit halves of one 32-bit lane.
struct PairTables {
  uint32_t inner[4][16];      // rows 2p, 2p+1 of inner
  uint32_t outer[16][8][16];  // [q][p]: rows 2p, 2p+1 of outer[q]
  int32_t offset[2][16][16];
};

constexpr PairTables make_pair_tables() {
  PairTables t{};
  const SimdTables &s = kSimd;
  for (int p = 0; p < 4; ++p)
    for (int l = 0; l < 16; ++l)
      t.inner[p][l] = static_cast<uint32_t>(s.inner[2 * p][l]) | static_cast<uint32_t>(s.inner[2 * p + 1][l]) << 16;
  for (int q = 0; q < 16; ++q)
    for (int p = 0; p < 8; ++p)
      for (int l = 0; l < 16; ++l)
        t.outer[q][p][l] = static_cast<uint32_t>(s.outer[q][2 * p][l]) | static_cast<uint32_t>(s.outer[q][2 * p + 1][l])
                                                                             << 16;
  for (int f = 0; f < 2; ++f)
    for (int q = 0; q < 16; ++q)
      for (int l = 0; l < 16; ++l) t.offset[f][q][l] = s.offset_lanes[f][q][l];
  return t;
}
alignas(32) constexpr PairTables kPairs = make_pair_tables();

X11_TARGET inline __m256i ld256(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }
X11_TARGET inline __m256i ldu256(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }

// x mod 257 in [0, 256] for 0 <= x < 2^24, lane-wise (256 = -1 mod 257).
X11_TARGET inline __m256i mod257(__m256i x) {
  const __m256i low = _mm256_set1_epi32(255);
  x = _mm256_sub_epi32(_mm256_and_si256(x, low), _mm256_srai_epi32(x, 8));
  x = _mm256_sub_epi32(_mm256_and_si256(x, low), _mm256_srai_epi32(x, 8));
  return _mm256_mask_sub_epi32(x, _mm256_cmpgt_epi32_mask(x, _mm256_set1_epi32(256)), x, _mm256_set1_epi32(257));
}

// The 32 expanded message words of each ladder.
struct Words {
  alignas(32) uint32_t z[32][8];
};

// Bytes from `used` on are zero (a short last block, the length block).
// Each row of 16 outputs is two registers: h = 0 lanes 0-7, h = 1 lanes 8-15.
X11_TARGET void expand(Words &w, const unsigned char *block, int used, bool final) {
  // Byte pairs (j1 + 32 p, j1 + 32 p + 16) as 16-bit halves, index j1.
  alignas(32) uint32_t xp[4][16];
  const int pairs = (used + 31) / 32;
  for (int p = 0; p < pairs; ++p)
    for (int h = 0; h < 2; ++h) {
      const __m256i lo =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 32 * p + 8 * h)));
      const __m256i hi =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 32 * p + 16 + 8 * h)));
      _mm256_store_si256(reinterpret_cast<__m256i *>(xp[p] + 8 * h), _mm256_or_si256(lo, _mm256_slli_epi32(hi, 16)));
    }
  // First pass: s[j1] = sum over j2 of x[j1 + 16 j2] inner[j2], then its
  // rows paired for the second pass.
  const int rows = used < 16 ? used : 16;
  __m256i s[16][2];
  for (int j1 = 0; j1 < 16; ++j1)
    for (int h = 0; h < 2; ++h) {
      __m256i a = _mm256_setzero_si256();
      if (j1 < rows)
        for (int p = 0; p < pairs; ++p)
          a = _mm256_add_epi32(
              a, _mm256_madd_epi16(_mm256_set1_epi32(static_cast<int>(xp[p][j1])), ld256(kPairs.inner[p] + 8 * h)));
      s[j1][h] = mod257(a);
    }
  __m256i sp[8][2];
  for (int p = 0; p < 8; ++p)
    for (int h = 0; h < 2; ++h) sp[p][h] = _mm256_or_si256(s[2 * p][h], _mm256_slli_epi32(s[2 * p + 1][h], 16));
  // Second pass, centred to [-128, 128], then lifted to 16 bits by 185 or 233.
  __m256i y185[16][2], y233[16][2];
  const __m256i c128 = _mm256_set1_epi32(128), c257 = _mm256_set1_epi32(257);
  for (int q = 0; q < 16; ++q)
    for (int h = 0; h < 2; ++h) {
      __m256i a = ld256(kPairs.offset[final][q] + 8 * h);
      for (int p = 0; p < (rows + 1) / 2; ++p)
        a = _mm256_add_epi32(a, _mm256_madd_epi16(sp[p][h], ld256(kPairs.outer[q][p] + 8 * h)));
      a = mod257(a);
      a = _mm256_mask_sub_epi32(a, _mm256_cmpgt_epi32_mask(a, c128), a, c257);
      y185[q][h] = _mm256_mullo_epi16(a, _mm256_set1_epi32(185));
      y233[q][h] = _mm256_mullo_epi16(a, _mm256_set1_epi32(233));
    }
  // Lane l < 8 of group q is output 16 q + 2 l, lane 8 + l is 16 q + 2 l + 1.
  __m256i *z = reinterpret_cast<__m256i *>(w.z);
  for (int i = 0; i < 16; ++i)
    _mm256_store_si256(z + i, _mm256_or_si256(y185[i][0], _mm256_slli_epi32(y185[i][1], 16)));
  for (int i = 0; i < 8; ++i) {
    _mm256_store_si256(z + 16 + i, _mm256_or_si256(y233[i][0], _mm256_slli_epi32(y233[i + 8][0], 16)));
    _mm256_store_si256(z + 24 + i, _mm256_or_si256(y233[i][1], _mm256_slli_epi32(y233[i + 8][1], 16)));
  }
}

struct Regs {
  __m256i a, b, c, d;
};

// Word j of the ladders takes word j ^ P.
template <int P>
X11_TARGET inline __m256i exchange(__m256i x) {
  if constexpr (P == 1) return _mm256_shuffle_epi32(x, 0xb1);
  if constexpr (P == 2) return _mm256_shuffle_epi32(x, 0x4e);
  if constexpr (P == 3) return _mm256_shuffle_epi32(x, 0x1b);
  if constexpr (P == 6) return _mm256_permute4x64_epi64(x, 0x1b);
  if constexpr (P == 4 || P == 5 || P == 7)
    return _mm256_permutexvar_epi32(_mm256_setr_epi32(0 ^ P, 1 ^ P, 2 ^ P, 3 ^ P, 4 ^ P, 5 ^ P, 6 ^ P, 7 ^ P), x);
}

template <bool If, int R, int S, int P>
X11_TARGET inline void step(Regs &s, __m256i w) {
  const __m256i t = _mm256_rol_epi32(s.a, R);
  constexpr unsigned A = 0xf0, B = 0xcc, C = 0xaa;
  constexpr unsigned char f =
      If ? static_cast<unsigned char>((A & B) | (~A & C)) : static_cast<unsigned char>((A & B) | (C & (A | B)));
  const __m256i fv = _mm256_ternarylogic_epi32(s.a, s.b, s.c, f);
  const __m256i nd =
      _mm256_add_epi32(_mm256_rol_epi32(_mm256_add_epi32(_mm256_add_epi32(s.d, w), fv), S), exchange<P>(t));
  s.d = s.c;
  s.c = s.b;
  s.b = t;
  s.a = nd;
}

template <int K>
X11_TARGET inline void steps(Regs &s, const Words &w) {
  if constexpr (K < 32) {
    constexpr int t = K % 8;
    step<(t < 4), kSimdRot[K / 8][t % 4], kSimdRot[K / 8][(t + 1) % 4], kSimdPermXor[K % 7]>(
        s, ld256(w.z[kSimdStepOrder[K]]));
    steps<K + 1>(s, w);
  }
}

X11_TARGET inline void compress(Regs &h, const unsigned char *block, const Words &w) {
  Regs s{_mm256_xor_si256(h.a, ldu256(block)), _mm256_xor_si256(h.b, ldu256(block + 32)),
         _mm256_xor_si256(h.c, ldu256(block + 64)), _mm256_xor_si256(h.d, ldu256(block + 96))};
  steps<0>(s, w);
  // Feed-forward: four more steps with the old chaining value as message.
  step<true, 4, 13, kSimdPermXor[4]>(s, h.a);
  step<true, 13, 10, kSimdPermXor[5]>(s, h.b);
  step<true, 10, 25, kSimdPermXor[6]>(s, h.c);
  step<true, 25, 4, kSimdPermXor[0]>(s, h.d);
  h = s;
}

X11_TARGET void compress(Regs &h, const unsigned char *block, int used, bool final) {
  Words w;
  expand(w, block, used, final);
  compress(h, block, w);
}

// The forms simd512_blocks takes.
X11_TARGET void compress_block(Regs *h, const unsigned char *block, int used, bool final) {
  compress(*h, block, used, final);
}
X11_TARGET void compress_length64(Regs *h, const unsigned char *block) {
  compress(*h, block, simd512_length64_words<Words, expand>());
}

}  // namespace

X11_TARGET void simd512_avx512(const unsigned char *in, size_t len, unsigned char out[64]) {
  Regs h{ldu256(kSimdIv), ldu256(kSimdIv + 8), ldu256(kSimdIv + 16), ldu256(kSimdIv + 24)};
  simd512_blocks(&h, in, len, compress_block, compress_length64);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), h.a);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), h.b);
}

}  // namespace halvoren::x11
