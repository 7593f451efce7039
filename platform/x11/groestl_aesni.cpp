// Groestl-512 with AES-NI: the state is kept as eight row registers
// (groestl_shift.h). MixBytes is done with doublings.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/groestl_blocks.h"
#include "platform/x11/groestl_shift.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("aes,ssse3")))

using Masks = GroestlMasks;
alignas(16) constexpr Masks kMaskP = groestl_masks(kGroestlShiftP);
alignas(16) constexpr Masks kMaskQ = groestl_masks(kGroestlShiftQ);

X11_TARGET inline __m128i x2(__m128i x) {
  const __m128i hi = _mm_cmplt_epi8(x, _mm_setzero_si128());
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(hi, _mm_set1_epi8(0x1b)));
}

X11_TARGET inline void round(__m128i a[8], const Masks &masks) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i)
    a[i] = _mm_aesenclast_si128(_mm_shuffle_epi8(a[i], _mm_load_si128(reinterpret_cast<const __m128i *>(masks.m[i]))),
                                zero);
  // MixBytes row k = 2,2,3,4,5,3,5,7 times rows k..k+7, written as
  // X ^ 2 (Y ^ 2 Z) with X = a2+a4+a5+a6+a7, Y = a0+a1+a2+a5+a7,
  // Z = a3+a4+a6+a7 (indices from k), using sums of neighbouring rows.
  __m128i u[8];
  for (int i = 0; i < 8; ++i) u[i] = _mm_xor_si128(a[i], a[(i + 1) & 7]);
  __m128i out[8];
  for (int k = 0; k < 8; ++k) {
    const __m128i x = _mm_xor_si128(a[(k + 2) & 7], _mm_xor_si128(u[(k + 4) & 7], u[(k + 6) & 7]));
    const __m128i y = _mm_xor_si128(_mm_xor_si128(u[k], a[(k + 2) & 7]), _mm_xor_si128(a[(k + 5) & 7], a[(k + 7) & 7]));
    const __m128i z = _mm_xor_si128(u[(k + 3) & 7], u[(k + 6) & 7]);
    out[k] = _mm_xor_si128(x, x2(_mm_xor_si128(y, x2(z))));
  }
  for (int k = 0; k < 8; ++k) a[k] = out[k];
}

X11_TARGET inline __m128i column_bytes() {
  return _mm_setr_epi8(0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, static_cast<char>(0x80), static_cast<char>(0x90),
                       static_cast<char>(0xa0), static_cast<char>(0xb0), static_cast<char>(0xc0),
                       static_cast<char>(0xd0), static_cast<char>(0xe0), static_cast<char>(0xf0));
}

X11_TARGET inline void add_constant_p(__m128i a[8], int r) {
  a[0] = _mm_xor_si128(a[0], _mm_xor_si128(column_bytes(), _mm_set1_epi8(static_cast<char>(r))));
}

X11_TARGET inline void add_constant_q(__m128i a[8], int r) {
  const __m128i ones = _mm_set1_epi8(-1);
  for (int i = 0; i < 7; ++i) a[i] = _mm_xor_si128(a[i], ones);
  a[7] = _mm_xor_si128(a[7], _mm_xor_si128(ones, _mm_xor_si128(column_bytes(), _mm_set1_epi8(static_cast<char>(r)))));
}

X11_TARGET void perm_p(__m128i a[8]) {
  for (int r = 0; r < 14; ++r) {
    add_constant_p(a, r);
    round(a, kMaskP);
  }
}

// P and Q side by side: they are independent, so their rounds overlap.
X11_TARGET void perm_pq(__m128i p[8], __m128i q[8]) {
  for (int r = 0; r < 14; ++r) {
    add_constant_p(p, r);
    add_constant_q(q, r);
    round(p, kMaskP);
    round(q, kMaskQ);
  }
}

// Bytes are column-major (byte 8 c + r is row r, column c); registers hold rows.
X11_TARGET void to_rows(const unsigned char *p, __m128i a[8]) {
  alignas(16) unsigned char rows[8][16];
  for (int c = 0; c < 16; ++c)
    for (int r = 0; r < 8; ++r) rows[r][c] = p[8 * c + r];
  for (int r = 0; r < 8; ++r) a[r] = _mm_load_si128(reinterpret_cast<const __m128i *>(rows[r]));
}

X11_TARGET void compress(__m128i h[8], const unsigned char *block) {
  __m128i p[8], q[8];
  to_rows(block, q);
  for (int i = 0; i < 8; ++i) p[i] = _mm_xor_si128(h[i], q[i]);
  perm_pq(p, q);
  for (int i = 0; i < 8; ++i) h[i] = _mm_xor_si128(h[i], _mm_xor_si128(p[i], q[i]));
}

}  // namespace

X11_TARGET void groestl512_aesni(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m128i h[8];
  {
    unsigned char iv[128] = {};
    iv[126] = 0x02;  // 512, the digest size, in the last two bytes
    to_rows(iv, h);
  }
  groestl512_blocks(h, in, len, compress);
  __m128i p[8];
  for (int i = 0; i < 8; ++i) p[i] = h[i];
  perm_p(p);
  alignas(16) unsigned char rows[8][16];
  for (int r = 0; r < 8; ++r) _mm_store_si128(reinterpret_cast<__m128i *>(rows[r]), _mm_xor_si128(p[r], h[r]));
  for (int c = 8; c < 16; ++c)
    for (int r = 0; r < 8; ++r) out[8 * (c - 8) + r] = rows[r][c];
}

}  // namespace halvoren::x11
