// Luffa-512 with AVX2: the five sub-permutations run side by side, lane j of
// register k holding word k of sub-state j (lanes 5-7 idle). The message
// injection stays scalar.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/luffa_constants.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2")))

struct StepConstants {
  uint32_t c0[8][8], c4[8][8];  // [step][lane]
};

constexpr StepConstants make_step_constants() {
  StepConstants s{};
  for (int r = 0; r < 8; ++r)
    for (int j = 0; j < 5; ++j) {
      s.c0[r][j] = kLuffaSteps[j][r][0];
      s.c4[r][j] = kLuffaSteps[j][r][1];
    }
  return s;
}
alignas(32) constexpr StepConstants kSteps = make_step_constants();

// Same message injection as the portable code.
void inject(uint32_t v[5][8], const uint32_t m[8]) {
  uint32_t a[8], b[8], t[5][8];
  for (int i = 0; i < 8; ++i) a[i] = v[0][i] ^ v[1][i] ^ v[2][i] ^ v[3][i] ^ v[4][i];
  luffa_mul2(a);
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i) v[j][i] ^= a[i];
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) b[i] = v[j][i];
    luffa_mul2(b);
    for (int i = 0; i < 8; ++i) t[j][i] = b[i] ^ v[(j + 1) % 5][i];
  }
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) b[i] = t[j][i];
    luffa_mul2(b);
    for (int i = 0; i < 8; ++i) v[j][i] = b[i] ^ t[(j + 4) % 5][i];
  }
  for (int i = 0; i < 8; ++i) b[i] = m[i];
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 8; ++i) v[j][i] ^= b[i];
    if (j < 4) luffa_mul2(b);
  }
}

X11_TARGET inline __m256i rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

X11_TARGET inline void sub_crumb(__m256i &a0, __m256i &a1, __m256i &a2, __m256i &a3) {
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i t = a0;
  a0 = _mm256_or_si256(a0, a1);
  a2 = _mm256_xor_si256(a2, a3);
  a1 = _mm256_xor_si256(a1, ones);
  a0 = _mm256_xor_si256(a0, a3);
  a3 = _mm256_and_si256(a3, t);
  a1 = _mm256_xor_si256(a1, a3);
  a3 = _mm256_xor_si256(a3, a2);
  a2 = _mm256_and_si256(a2, a0);
  a0 = _mm256_xor_si256(a0, ones);
  a2 = _mm256_xor_si256(a2, a1);
  a1 = _mm256_or_si256(a1, a3);
  t = _mm256_xor_si256(t, a1);
  a3 = _mm256_xor_si256(a3, a2);
  a2 = _mm256_and_si256(a2, a1);
  a1 = _mm256_xor_si256(a1, a0);
  a0 = t;
}

X11_TARGET inline void mix_word(__m256i &l, __m256i &r) {
  r = _mm256_xor_si256(r, l);
  l = _mm256_xor_si256(rotl(l, 2), r);
  r = _mm256_xor_si256(rotl(r, 14), l);
  l = _mm256_xor_si256(rotl(l, 10), r);
  r = rotl(r, 1);
}

X11_TARGET void permute_all(uint32_t v[5][8]) {
  __m256i a[8];
  for (int k = 0; k < 8; ++k) a[k] = _mm256_setr_epi32(v[0][k], v[1][k], v[2][k], v[3][k], v[4][k], 0, 0, 0);
  // Sub-state j first turns its words 4..7 left by j.
  const __m256i sl = _mm256_setr_epi32(0, 1, 2, 3, 4, 0, 0, 0);
  const __m256i sr = _mm256_setr_epi32(32, 31, 30, 29, 28, 32, 32, 32);
  for (int k = 4; k < 8; ++k) a[k] = _mm256_or_si256(_mm256_sllv_epi32(a[k], sl), _mm256_srlv_epi32(a[k], sr));
  for (int r = 0; r < 8; ++r) {
    sub_crumb(a[0], a[1], a[2], a[3]);
    sub_crumb(a[5], a[6], a[7], a[4]);
    for (int k = 0; k < 4; ++k) mix_word(a[k], a[k + 4]);
    a[0] = _mm256_xor_si256(a[0], _mm256_load_si256(reinterpret_cast<const __m256i *>(kSteps.c0[r])));
    a[4] = _mm256_xor_si256(a[4], _mm256_load_si256(reinterpret_cast<const __m256i *>(kSteps.c4[r])));
  }
  alignas(32) uint32_t w[8][8];
  for (int k = 0; k < 8; ++k) _mm256_store_si256(reinterpret_cast<__m256i *>(w[k]), a[k]);
  for (int j = 0; j < 5; ++j)
    for (int k = 0; k < 8; ++k) v[j][k] = w[k][j];
}

X11_TARGET void round(uint32_t v[5][8], const uint32_t m[8]) {
  inject(v, m);
  permute_all(v);
}

X11_TARGET void round_block(uint32_t v[5][8], const unsigned char *p) {
  uint32_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load32be(p + 4 * i);
  round(v, m);
}

}  // namespace

X11_TARGET void luffa512_avx2(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t v[5][8];
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 8; ++i) v[j][i] = kLuffaIv[j][i];
  size_t off = 0;
  for (; len - off >= 32; off += 32) round_block(v, in + off);
  unsigned char block[32] = {};
  const size_t rest = len - off;
  copy_tail(block, in + off, rest);
  block[rest] = 0x80;
  round_block(v, block);
  const uint32_t zero[8] = {};
  for (int half = 0; half < 2; ++half) {
    round(v, zero);
    for (int i = 0; i < 8; ++i) store32be(out + 32 * half + 4 * i, v[0][i] ^ v[1][i] ^ v[2][i] ^ v[3][i] ^ v[4][i]);
  }
}

}  // namespace halvoren::x11
