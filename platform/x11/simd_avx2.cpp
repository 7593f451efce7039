// SIMD-512 with AVX2: the eight Feistel ladders are the eight 32-bit lanes of
// one register, and the message transform (as in simd_expand.h) runs on
// 8-lane vectors.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/simd_blocks.h"
#include "platform/x11/simd_tables.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2")))

X11_TARGET inline __m256i rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_sll_epi32(x, _mm_cvtsi32_si128(n)), _mm256_srl_epi32(x, _mm_cvtsi32_si128(32 - n)));
}

struct Regs {
  __m256i a, b, c, d;
};

X11_TARGET inline void step(Regs &s, __m256i w, bool use_if, int r, int sh, int perm) {
  const __m256i t = rotl(s.a, r);
  const __m256i f = use_if
                        ? _mm256_xor_si256(s.c, _mm256_and_si256(s.a, _mm256_xor_si256(s.b, s.c)))
                        : _mm256_or_si256(_mm256_and_si256(s.a, s.b), _mm256_and_si256(s.c, _mm256_or_si256(s.a, s.b)));
  const __m256i idx = _mm256_xor_si256(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(perm));
  const __m256i nd =
      _mm256_add_epi32(rotl(_mm256_add_epi32(_mm256_add_epi32(s.d, w), f), sh), _mm256_permutevar8x32_epi32(t, idx));
  s.d = s.c;
  s.c = s.b;
  s.b = t;
  s.a = nd;
}

X11_TARGET inline __m256i loadu(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
X11_TARGET inline __m256i load(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }

// x mod 257 for 0 <= x < 2^24 (256 = -1 mod 257), lane-wise.
X11_TARGET inline __m256i mod257v(__m256i x) {
  const __m256i low = _mm256_set1_epi32(255);
  x = _mm256_sub_epi32(_mm256_and_si256(x, low), _mm256_srai_epi32(x, 8));
  x = _mm256_sub_epi32(_mm256_and_si256(x, low), _mm256_srai_epi32(x, 8));
  return _mm256_sub_epi32(x, _mm256_and_si256(_mm256_cmpgt_epi32(x, _mm256_set1_epi32(256)), _mm256_set1_epi32(257)));
}

// The message transform of simd_expand.h, written out for two 8-lane halves.
X11_TARGET void expand_avx2(int32_t y[16][16], const unsigned char *block, int used, bool final) {
  const auto &t = kSimd;
  __m256i s[16][2];
  const int rows = used < 16 ? used : 16;
  for (int j1 = 0; j1 < rows; ++j1) {
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (int j2 = 0; j1 + 16 * j2 < used; ++j2) {
      const __m256i x = _mm256_set1_epi32(block[j1 + 16 * j2]);
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(x, load(t.inner[j2])));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(x, load(t.inner[j2] + 8)));
    }
    s[j1][0] = mod257v(a0);
    s[j1][1] = mod257v(a1);
  }
  const __m256i c128 = _mm256_set1_epi32(128), c257 = _mm256_set1_epi32(257);
  for (int q = 0; q < 16; ++q) {
    __m256i a0 = load(t.offset_lanes[final][q]), a1 = load(t.offset_lanes[final][q] + 8);
    for (int j1 = 0; j1 < rows; ++j1) {
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(s[j1][0], load(t.outer[q][j1])));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(s[j1][1], load(t.outer[q][j1] + 8)));
    }
    a0 = mod257v(a0);
    a1 = mod257v(a1);
    a0 = _mm256_sub_epi32(a0, _mm256_and_si256(_mm256_cmpgt_epi32(a0, c128), c257));
    a1 = _mm256_sub_epi32(a1, _mm256_and_si256(_mm256_cmpgt_epi32(a1, c128), c257));
    _mm256_store_si256(reinterpret_cast<__m256i *>(y[q]), a0);
    _mm256_store_si256(reinterpret_cast<__m256i *>(y[q] + 8), a1);
  }
}

X11_TARGET inline __m256i pack(const int32_t *lo, const int32_t *hi, int mul) {
  const __m256i m = _mm256_set1_epi32(mul);
  return _mm256_or_si256(_mm256_and_si256(_mm256_mullo_epi32(load(lo), m), _mm256_set1_epi32(0xffff)),
                         _mm256_slli_epi32(_mm256_mullo_epi32(load(hi), m), 16));
}

// The 32 expanded message words of each ladder.
struct Words {
  alignas(32) uint32_t z[32][8];
};

X11_TARGET void expanded(Words &w, const unsigned char *block, int used, bool final) {
  alignas(32) int32_t y[16][16];
  expand_avx2(y, block, used, final);
  __m256i *z = reinterpret_cast<__m256i *>(w.z);
  for (int i = 0; i < 16; ++i) _mm256_store_si256(z + i, pack(y[i], y[i] + 8, 185));
  for (int i = 16; i < 24; ++i) _mm256_store_si256(z + i, pack(y[i - 16], y[i - 8], 233));
  for (int i = 24; i < 32; ++i) _mm256_store_si256(z + i, pack(y[i - 24] + 8, y[i - 16] + 8, 233));
}

X11_TARGET void compress(uint32_t h[32], const unsigned char *block, const Words &w) {
  const __m256i ha = loadu(h), hb = loadu(h + 8), hc = loadu(h + 16), hd = loadu(h + 24);
  Regs s{_mm256_xor_si256(ha, loadu(block)), _mm256_xor_si256(hb, loadu(block + 32)),
         _mm256_xor_si256(hc, loadu(block + 64)), _mm256_xor_si256(hd, loadu(block + 96))};
  for (int k = 0; k < 32; ++k) {
    const int *rot = kSimdRot[k / 8];
    const int t = k % 8;
    step(s, load(w.z[kSimdStepOrder[k]]), t < 4, rot[t % 4], rot[(t + 1) % 4], kSimdPermXor[k % 7]);
  }
  step(s, ha, true, 4, 13, kSimdPermXor[4]);
  step(s, hb, true, 13, 10, kSimdPermXor[5]);
  step(s, hc, true, 10, 25, kSimdPermXor[6]);
  step(s, hd, true, 25, 4, kSimdPermXor[0]);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(h), s.a);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + 8), s.b);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + 16), s.c);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(h + 24), s.d);
}

X11_TARGET void compress(uint32_t h[32], const unsigned char *block, int used, bool final) {
  Words w;
  expanded(w, block, used, final);
  compress(h, block, w);
}

X11_TARGET void compress_length64(uint32_t *h, const unsigned char *block) {
  compress(h, block, simd512_length64_words<Words, expanded>());
}

}  // namespace

X11_TARGET void simd512_avx2(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t h[32];
  for (int i = 0; i < 32; ++i) h[i] = kSimdIv[i];
  simd512_blocks(h, in, len, compress, compress_length64);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, h[i]);
}

}  // namespace halvoren::x11
