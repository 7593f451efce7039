// ECHO-512 with VAES, GFNI and AVX-512VL on 256-bit registers: row r of the
// 4x4 grid of 128-bit words is two registers (columns 0-1 and 2-3), so
// BIG.SubWords is two VAESENC per register, BIG.ShiftRows moves 128-bit
// lanes between the two halves of a row, and BIG.MixColumns is byte-wise
// arithmetic between the four rows, doubling with GF2P8MULB (the field
// polynomial is the AES one). 512-bit registers are avoided on purpose:
// they lower the clock of the core for everything that runs after them.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl,vaes,gfni,aes")))

X11_TARGET inline __m256i xor3(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi64(a, b, c, 0x96); }

// One 128-bit lane further: (lane 1 of x, lane 0 of y).
X11_TARGET inline __m256i next_lane(__m256i x, __m256i y) { return _mm256_permute2x128_si256(x, y, 0x21); }

// BIG.MixColumns of one half (two columns) of the four rows.
X11_TARGET inline void mix(__m256i &a0, __m256i &a1, __m256i &a2, __m256i &a3) {
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i u01 = _mm256_xor_si256(a0, a1), u12 = _mm256_xor_si256(a1, a2);
  const __m256i u23 = _mm256_xor_si256(a2, a3), u30 = _mm256_xor_si256(a3, a0);
  const __m256i t = _mm256_xor_si256(u01, u23);
  a0 = xor3(a0, t, _mm256_gf2p8mul_epi8(u01, two));
  a1 = xor3(a1, t, _mm256_gf2p8mul_epi8(u12, two));
  a2 = xor3(a2, t, _mm256_gf2p8mul_epi8(u23, two));
  a3 = xor3(a3, t, _mm256_gf2p8mul_epi8(u30, two));
}

// v[r]: chaining words r and 4 + r.
X11_TARGET void compress(__m256i v[4], const unsigned char *block, uint64_t bits) {
  __m256i m[4], lo[4], hi[4], klo[4], khi[4];
  const long long b = static_cast<long long>(bits);
  for (int r = 0; r < 4; ++r) {
    // Message words r and 4 + r are state words 8 + r and 12 + r.
    m[r] = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * (4 + r))),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * r)));
    lo[r] = v[r];
    hi[r] = m[r];
    // Word 4 c + r takes the counter plus its index.
    klo[r] = _mm256_setr_epi64x(b + r, 0, b + 4 + r, 0);
    khi[r] = _mm256_setr_epi64x(b + 8 + r, 0, b + 12 + r, 0);
  }
  const __m256i next = _mm256_setr_epi64x(16, 0, 16, 0), zero = _mm256_setzero_si256();
#pragma GCC unroll 1
  for (int round = 0; round < 10; ++round) {
    for (int r = 0; r < 4; ++r) {
      lo[r] = _mm256_aesenc_epi128(_mm256_aesenc_epi128(lo[r], klo[r]), zero);
      hi[r] = _mm256_aesenc_epi128(_mm256_aesenc_epi128(hi[r], khi[r]), zero);
      klo[r] = _mm256_add_epi64(klo[r], next);
      khi[r] = _mm256_add_epi64(khi[r], next);
    }
    // Row r turns left by r columns.
    __m256i a1l = next_lane(lo[1], hi[1]), a1h = next_lane(hi[1], lo[1]);
    __m256i a2l = hi[2], a2h = lo[2];
    __m256i a3l = next_lane(hi[3], lo[3]), a3h = next_lane(lo[3], hi[3]);
    mix(lo[0], a1l, a2l, a3l);
    mix(hi[0], a1h, a2h, a3h);
    lo[1] = a1l, hi[1] = a1h, lo[2] = a2l, hi[2] = a2h, lo[3] = a3l, hi[3] = a3h;
  }
  // Chaining word i ^= message word i ^ state words i and 8 + i.
  for (int r = 0; r < 4; ++r) v[r] = xor3(v[r], m[r], _mm256_xor_si256(lo[r], hi[r]));
}

}  // namespace

X11_TARGET void echo512_vaes(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i v[4];
  for (int r = 0; r < 4; ++r) v[r] = _mm256_setr_epi64x(512, 0, 512, 0);
  counted_blocks(v, in, len, 18, echo512_trailer, compress);
  // The digest: chaining words 0-3.
  for (int r = 0; r < 4; ++r) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * r), _mm256_castsi256_si128(v[r]));
}

}  // namespace halvoren::x11
