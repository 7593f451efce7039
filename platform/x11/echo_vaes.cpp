// ECHO-512 with VAES, GFNI and AVX-512: register r holds row r of the 4x4
// grid of 128-bit words (lane c = column c), so BIG.SubWords is two VAESENC
// per row, BIG.ShiftRows turns row r by r lanes, and BIG.MixColumns is
// byte-wise arithmetic between the four rows, doubling with GF2P8MULB (the
// field polynomial is the AES one).
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/zmm.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512bw,vaes,gfni,aes")))

X11_TARGET inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// Row r turned left by r lanes: lane c takes the word of column c + r.
template <int R>
X11_TARGET inline __m512i shift_row(__m512i x) {
  return _mm512_maskz_alignr_epi64(0xff, x, x, 2 * R);
}

// v[r] lanes 0 and 1: chaining words r and 4 + r (lanes 2 and 3 unused).
X11_TARGET void compress(__m512i v[4], const unsigned char *block, uint64_t bits) {
  const __m512i z0 = _mm512_loadu_si512(block), z1 = _mm512_loadu_si512(block + 64);
  __m512i m[4], w[4], k[4];
  for (int r = 0; r < 4; ++r) {
    // Message words r and 4 + r are state words 8 + r and 12 + r.
    m[r] = _mm512_permutex2var_epi64(z0, _mm512_setr_epi64(2 * r, 2 * r + 1, 8 + 2 * r, 9 + 2 * r, 0, 0, 0, 0), z1);
    w[r] = _mm512_maskz_shuffle_i64x2(0xff, v[r], m[r], 0x44);
    // Word 4 c + r takes the counter plus its index.
    const long long b = static_cast<long long>(bits);
    k[r] = _mm512_setr_epi64(b + r, 0, b + 4 + r, 0, b + 8 + r, 0, b + 12 + r, 0);
  }
  const __m512i next = _mm512_setr_epi64(16, 0, 16, 0, 16, 0, 16, 0);
  const __m512i zero = _mm512_setzero_si512(), two = _mm512_set1_epi8(2);
#pragma GCC unroll 1
  for (int round = 0; round < 10; ++round) {
    for (int r = 0; r < 4; ++r) {
      w[r] = _mm512_aesenc_epi128(_mm512_aesenc_epi128(w[r], k[r]), zero);
      k[r] = _mm512_add_epi64(k[r], next);
    }
    const __m512i a0 = w[0], a1 = shift_row<1>(w[1]), a2 = shift_row<2>(w[2]), a3 = shift_row<3>(w[3]);
    const __m512i u01 = _mm512_xor_si512(a0, a1), u12 = _mm512_xor_si512(a1, a2);
    const __m512i u23 = _mm512_xor_si512(a2, a3), u30 = _mm512_xor_si512(a3, a0);
    const __m512i t = _mm512_xor_si512(u01, u23);
    w[0] = xor3(a0, t, _mm512_gf2p8mul_epi8(u01, two));
    w[1] = xor3(a1, t, _mm512_gf2p8mul_epi8(u12, two));
    w[2] = xor3(a2, t, _mm512_gf2p8mul_epi8(u23, two));
    w[3] = xor3(a3, t, _mm512_gf2p8mul_epi8(u30, two));
  }
  // Chaining word i ^= message word i ^ state words i and 8 + i.
  for (int r = 0; r < 4; ++r)
    v[r] = xor3(v[r], m[r], _mm512_xor_si512(w[r], _mm512_maskz_shuffle_i64x2(0xff, w[r], w[r], 0x4e)));
}

}  // namespace

X11_TARGET void echo512_vaes(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m512i v[4];
  for (int r = 0; r < 4; ++r) v[r] = _mm512_setr_epi64(512, 0, 512, 0, 0, 0, 0, 0);
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(v, in + off, (off + 128) * 8);
  const size_t rest = len - off;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  unsigned char block[256] = {};
  if (rest) std::memcpy(block, in + off, rest);
  block[rest] = 0x80;
  const size_t total = rest <= 109 ? 128 : 256;
  block[total - 18] = 0x00;  // digest size 512, little-endian
  block[total - 17] = 0x02;
  store64le(block + total - 16, bits);
  if (total == 128) {
    compress(v, block, rest ? bits : 0);
  } else {
    compress(v, block, bits);
    compress(v, block + 128, 0);
  }
  // The digest: chaining words 0-3, lane 0 of each row.
  for (int r = 0; r < 4; ++r) _mm512_mask_storeu_epi64(out + 16 * r, 0x3, v[r]);
}

}  // namespace halvoren::x11
