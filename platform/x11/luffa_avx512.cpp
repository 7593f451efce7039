// Luffa-512 with AVX-512 (on 256-bit registers): the whole state stays in
// eight registers for the whole hash, lane j of register k holding word k of
// sub-state j (lanes 5-7 carry junk and are masked off where sub-states are
// summed). The message injection works in the same layout: multiplying by x
// renames registers, and mixing neighbouring sub-states is a lane rotation.
// The S-box and the sums use VPTERNLOG, the rotations VPROLD.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/luffa_constants.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl")))

// The step constants c0 (word 0) and c4 (word 4) as the steps add them:
// c4 goes in before the last rotation of word 4, so turned right by one,
// and with it word 0's constant (see mix_word_constants).
struct Tables {
  uint32_t iv[8][8];                     // [word][sub-state]
  uint32_t c_left[8][8], c_right[8][8];  // [step][sub-state]
};

constexpr Tables make_tables() {
  Tables t{};
  for (int j = 0; j < 5; ++j)
    for (int k = 0; k < 8; ++k) {
      t.iv[k][j] = kLuffaIv[j][k];
      const uint32_t c4 = rotr32(kLuffaSteps[j][k][1], 1);
      t.c_left[k][j] = kLuffaSteps[j][k][0] ^ c4;
      t.c_right[k][j] = c4;
    }
  return t;
}
alignas(32) constexpr Tables kT = make_tables();

X11_TARGET inline __m256i ld(const uint32_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }

// VPTERNLOG immediates: write the function of A, B, C.
constexpr unsigned kA = 0xf0, kB = 0xcc, kC = 0xaa;
#define X11_TERN(a, b, c, f) _mm256_ternarylogic_epi32(a, b, c, static_cast<unsigned char>(f))

// Multiplication by x on every sub-state (see luffa_mul2).
X11_TARGET inline void mul2(__m256i a[8]) {
  const __m256i t = a[7];
  a[7] = a[6];
  a[6] = a[5];
  a[5] = a[4];
  a[4] = _mm256_xor_si256(a[3], t);
  a[3] = _mm256_xor_si256(a[2], t);
  a[2] = a[1];
  a[1] = _mm256_xor_si256(a[0], t);
  a[0] = t;
}

// Byte order of each 32-bit word reversed (big-endian message and digest words).
X11_TARGET inline __m256i bswap32() {
  return _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8,
                          15, 14, 13, 12);
}

// Sum of lanes 0-4, in every lane.
X11_TARGET inline __m256i lane_sum(__m256i x) {
  x = _mm256_maskz_mov_epi32(0x1f, x);
  x = _mm256_xor_si256(x, _mm256_permute4x64_epi64(x, 0x4e));
  x = _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0x4e));
  return _mm256_xor_si256(x, _mm256_shuffle_epi32(x, 0xb1));
}

// The message injection without the message.
X11_TARGET inline void mix_states(__m256i v[8]) {
  __m256i a[8], t[8];
  for (int k = 0; k < 8; ++k) a[k] = lane_sum(v[k]);
  mul2(a);
  for (int k = 0; k < 8; ++k) v[k] = _mm256_xor_si256(v[k], a[k]);
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 0, 5, 6, 7), prev = _mm256_setr_epi32(4, 0, 1, 2, 3, 5, 6, 7);
  for (int k = 0; k < 8; ++k) t[k] = v[k];
  mul2(t);
  for (int k = 0; k < 8; ++k) t[k] = _mm256_xor_si256(t[k], _mm256_permutexvar_epi32(next, v[k]));
  for (int k = 0; k < 8; ++k) v[k] = t[k];
  mul2(v);
  for (int k = 0; k < 8; ++k) v[k] = _mm256_xor_si256(v[k], _mm256_permutexvar_epi32(prev, t[k]));
}

// The message as injected: x^j m in lane j. Every lane starts with m; step
// j multiplies lanes j and up by x once more.
X11_TARGET inline void message(const unsigned char *p, __m256i m[8]) {
  const __m256i words = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), bswap32());
  for (int k = 0; k < 8; ++k) m[k] = _mm256_permutexvar_epi32(_mm256_set1_epi32(k), words);
  for (int j = 1; j < 5; ++j) {
    const __mmask8 up = static_cast<__mmask8>(0xff << j);
    const __m256i t = m[7];
    m[7] = _mm256_mask_mov_epi32(m[7], up, m[6]);
    m[6] = _mm256_mask_mov_epi32(m[6], up, m[5]);
    m[5] = _mm256_mask_mov_epi32(m[5], up, m[4]);
    m[4] = _mm256_mask_xor_epi32(m[4], up, m[3], t);
    m[3] = _mm256_mask_xor_epi32(m[3], up, m[2], t);
    m[2] = _mm256_mask_mov_epi32(m[2], up, m[1]);
    m[1] = _mm256_mask_xor_epi32(m[1], up, m[0], t);
    m[0] = _mm256_mask_mov_epi32(m[0], up, t);
  }
}

// The S-box across four words (a0 the lowest bit), nine ternary operations;
// x is xored into the a3 it makes (for free: that is a two-input XOR).
X11_TARGET inline void sub_crumb(__m256i &a0, __m256i &a1, __m256i &a2, __m256i &a3, __m256i x) {
  const __m256i n0 = X11_TERN(a0, a1, a3, (kA | kB) ^ kC);   // (a0 | a1) ^ a3
  const __m256i n1 = X11_TERN(a1, a3, a0, ~kA ^ (kB & kC));  // ~a1 ^ (a3 & a0)
  const __m256i s2 = _mm256_xor_si256(a2, a3);
  const __m256i s3 = X11_TERN(a3, a0, s2, (kA & kB) ^ kC);  // (a3 & a0) ^ a2 ^ a3
  const __m256i t2 = X11_TERN(s2, n0, n1, (kA & kB) ^ kC);  // (s2 & n0) ^ n1
  const __m256i t0 = X11_TERN(a0, n1, s3, kA ^ (kB | kC));  // a0 ^ (n1 | s3)
  a3 = X11_TERN(s3, t2, x, kA ^ kB ^ kC);
  a2 = X11_TERN(t2, n1, s3, kA & (kB | kC));   // t2 & (n1 | s3)
  a1 = X11_TERN(n1, s3, n0, (kA | kB) ^ ~kC);  // (n1 | s3) ^ ~n0
  a0 = t0;
}

X11_TARGET inline void mix_word(__m256i &l, __m256i &r) {
  r = _mm256_xor_si256(r, l);
  l = _mm256_xor_si256(_mm256_rol_epi32(l, 2), r);
  r = _mm256_xor_si256(_mm256_rol_epi32(r, 14), l);
  l = _mm256_xor_si256(_mm256_rol_epi32(l, 10), r);
  r = _mm256_rol_epi32(r, 1);
}

// mix_word on an r that already has l xored in, then l ^= c0 and r ^= c4:
// with r' = r ^ (c4 turned right by one) before the last rotation, both
// constants ride in three-input XORs (cr = c4 turned right, cl = c0 ^ cr).
X11_TARGET inline void mix_word_constants(__m256i &l, __m256i &r, __m256i cl, __m256i cr) {
  l = _mm256_xor_si256(_mm256_rol_epi32(l, 2), r);
  r = X11_TERN(_mm256_rol_epi32(r, 14), l, cr, kA ^ kB ^ kC);
  l = X11_TERN(_mm256_rol_epi32(l, 10), r, cl, kA ^ kB ^ kC);
  r = _mm256_rol_epi32(r, 1);
}

// The five sub-permutations, each first turning its words 4-7 left by its
// number. Out of line and not unrolled, to stay small in the instruction
// caches (X11 runs eleven functions back to back).
// The steps work on a local copy, which stays in registers (through the
// pointer, every step stored the state back to memory).
X11_TARGET __attribute__((noinline)) void permute(__m256i v[8]) {
  const __m256i tweak = _mm256_setr_epi32(0, 1, 2, 3, 4, 0, 0, 0);
  __m256i a[8];
  for (int k = 0; k < 4; ++k) a[k] = v[k];
  for (int k = 4; k < 8; ++k) a[k] = _mm256_rolv_epi32(v[k], tweak);
#pragma GCC unroll 1
  for (int r = 0; r < 8; ++r) {
    sub_crumb(a[0], a[1], a[2], a[3], _mm256_setzero_si256());
    // Word 4 comes out of the second S-box with word 0 already xored in.
    sub_crumb(a[5], a[6], a[7], a[4], a[0]);
    mix_word_constants(a[0], a[4], ld(kT.c_left[r]), ld(kT.c_right[r]));
    for (int k = 1; k < 4; ++k) mix_word(a[k], a[k + 4]);
  }
  for (int k = 0; k < 8; ++k) v[k] = a[k];
}

X11_TARGET inline void absorb(__m256i v[8], const unsigned char *block) {
  __m256i m[8];
  message(block, m);
  mix_states(v);
  for (int k = 0; k < 8; ++k) v[k] = _mm256_xor_si256(v[k], m[k]);
  permute(v);
}

// Blank round, then the sum of the sub-states as eight big-endian words.
X11_TARGET inline void squeeze(__m256i v[8], unsigned char *out) {
  mix_states(v);
  permute(v);
  // Lane k of the result from the sum of register k (which is in every lane).
  __m256i sum = lane_sum(v[0]);
  for (int k = 1; k < 8; ++k) sum = _mm256_mask_mov_epi32(sum, static_cast<__mmask8>(1u << k), lane_sum(v[k]));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_shuffle_epi8(sum, bswap32()));
}

}  // namespace

X11_TARGET void luffa512_avx512(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i v[8];
  for (int k = 0; k < 8; ++k) v[k] = ld(kT.iv[k]);
  // One call site for each of absorb and squeeze, so that each is compiled
  // once (X11 runs eleven functions back to back; the code must stay small).
  unsigned char block[32] = {};
  for (size_t off = 0;; off += 32) {
    const unsigned char *p = in + off;
    const size_t rest = len - off;
    if (rest < 32) {
      copy_tail(block, p, rest);
      block[rest] = 0x80;
      p = block;
    }
    absorb(v, p);
    if (p == block) break;
  }
#pragma GCC unroll 1
  for (int half = 0; half < 2; ++half) squeeze(v, out + 32 * half);
}

}  // namespace halvoren::x11
