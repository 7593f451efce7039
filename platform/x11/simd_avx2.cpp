// SIMD-512 with AVX2: the eight Feistel ladders are the eight 32-bit lanes of
// one register, and the message transform is the fast transform of
// simd_ntt.h.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/simd_blocks.h"
#include "platform/x11/simd_tables.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Lets these functions use AVX2 while the rest of the build does not, so they may run only on CPUs
// that report AVX2. simd_ntt.h below picks up the same macro.
#define X11_TARGET __attribute__((target("avx2")))

// One count applies to every lane. A shift by 32 clears a lane, so n = 0 returns x unchanged.
X11_TARGET inline __m256i rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_sll_epi32(x, _mm_cvtsi32_si128(n)), _mm256_srl_epi32(x, _mm_cvtsi32_si128(32 - n)));
}

struct Regs {
  __m256i a, b, c, d;
};

X11_TARGET inline void step(Regs &s, __m256i w, bool use_if, int r, int sh, int perm) {
  const __m256i t = rotl(s.a, r);
  // IF is written as c ^ (a & (b ^ c)), which takes b where a is 1 and c where it is 0, in three
  // operations instead of four.
  const __m256i f = use_if
                        ? _mm256_xor_si256(s.c, _mm256_and_si256(s.a, _mm256_xor_si256(s.b, s.c)))
                        : _mm256_or_si256(_mm256_and_si256(s.a, s.b), _mm256_and_si256(s.c, _mm256_or_si256(s.a, s.b)));
  // Lane j of the index is j ^ perm, so the permute hands ladder j the rotated a of ladder j ^
  // perm. For example, perm = 6 gives 6, 7, 4, 5, 2, 3, 0, 1.
  const __m256i idx = _mm256_xor_si256(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(perm));
  const __m256i nd =
      _mm256_add_epi32(rotl(_mm256_add_epi32(_mm256_add_epi32(s.d, w), f), sh), _mm256_permutevar8x32_epi32(t, idx));
  s.d = s.c;
  s.c = s.b;
  s.b = t;
  s.a = nd;
}

X11_TARGET inline __m256i loadu(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
// Aligned load, used only for rows of Words::z, each 32 bytes long inside a 32-byte-aligned array.
X11_TARGET inline __m256i load(const void *p) { return _mm256_load_si256(static_cast<const __m256i *>(p)); }

#include "platform/x11/simd_ntt.h"

// The 32 expanded message words of each ladder.
struct Words {
  alignas(32) uint32_t z[32][8];
};

X11_TARGET void expanded(Words &w, const unsigned char *block, int used, bool final) {
  ntt::expand(reinterpret_cast<__m256i *>(w.z), block, used, final);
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
  // These are the portable feed-forward loop written out: rotations from kSimdRot[3] and exchanges
  // kSimdPermXor[(32 + k) % 7] for k = 0..3, that is, indices 4, 5, 6, 0.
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

// The message words come from the cached transform, but block is still XORed into the state, so it
// must be the length block itself.
X11_TARGET void compress_length64(uint32_t *h, const unsigned char *block) {
  compress(h, block, simd512_length64_words<Words, expanded>());
}

}  // namespace

X11_TARGET void simd512_avx2(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t h[32];
  for (int i = 0; i < 32; ++i) h[i] = kSimdIv[i];
  // The compress passed here resolves to the four-argument overload that matches the parameter
  // type. The 64-byte inputs of the inner X11 stages skip the transform of their length block.
  simd512_blocks(h, in, len, compress, compress_length64);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, h[i]);
}

}  // namespace halvoren::x11
