// SIMD-512 with AVX-512VL (256-bit registers only: 512-bit instructions
// lower the clock for what runs after them): the message transform is the
// fast transform of simd_ntt.h; the Feistel steps are unrolled with the eight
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

X11_TARGET inline __m256i ld256(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }
X11_TARGET inline __m256i ldu256(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }

#include "platform/x11/simd_ntt.h"

// The 32 expanded message words of each ladder.
struct Words {
  alignas(32) uint32_t z[32][8];
};

X11_TARGET void expand(Words &w, const unsigned char *block, int used, bool final) {
  ntt::expand(reinterpret_cast<__m256i *>(w.z), block, used, final);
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

// Out of line: one copy of the steps for both the data blocks and the
// precomputed length block keeps the chain within the instruction cache.
X11_TARGET __attribute__((noinline)) void compress(Regs &h, const unsigned char *block, const Words &w) {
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
