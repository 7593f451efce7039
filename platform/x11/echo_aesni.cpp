// ECHO-512 with AES-NI: each 128-bit word is one register, BIG.SubWords is
// two AESENC per word, BIG.ShiftRows is register renaming.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("aes,sse2")))

// Doubles each byte in the AES field: the signed compare with zero marks bytes whose top bit is
// set, x + x shifts every byte left and drops its carry, and 0x1b reduces the marked ones, so 0x80
// becomes 0x1b.
X11_TARGET inline __m128i x2(__m128i x) {
  const __m128i hi = _mm_cmplt_epi8(x, _mm_setzero_si128());
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(hi, _mm_set1_epi8(0x1b)));
}

X11_TARGET inline __m128i loadu(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

X11_TARGET void compress(__m128i v[8], const unsigned char *block, uint64_t bits) {
  __m128i w[16], m[8];
  for (int i = 0; i < 8; ++i) {
    m[i] = loadu(block + 16 * i);
    w[i] = v[i];
    w[8 + i] = m[i];
  }
  const __m128i zero = _mm_setzero_si128();
  uint64_t k = bits;
  for (int r = 0; r < 10; ++r) {
    for (int i = 0; i < 16; ++i) {
      // The counter fills the low 64 bits of the first round key and rises once per word, so it
      // grows by 160 per compression: with bits = 1024, round 0 uses 1024 to 1039 and round 1
      // starts at 1040.
      w[i] = _mm_aesenc_si128(w[i], _mm_set_epi64x(0, static_cast<long long>(k)));
      w[i] = _mm_aesenc_si128(w[i], zero);
      ++k;
    }
    // ShiftRows: word (row, col) moves to column col - row; then
    // MixColumns byte-wise over the four words of each column.
    __m128i s[16];
    for (int col = 0; col < 4; ++col) {
      // ShiftRows is folded into this gather: the row r word of column col is read from column
      // (col + r) & 3, so column 3 takes w[15], w[1], w[6], w[11].
      const __m128i a0 = w[4 * col], a1 = w[1 + 4 * ((col + 1) & 3)], a2 = w[2 + 4 * ((col + 2) & 3)],
                    a3 = w[3 + 4 * ((col + 3) & 3)];
      // With t the xor of all four, a0 ^ t ^ 2(a0 ^ a1) equals 2 a0 ^ 3 a1 ^ a2 ^ a3, the AES
      // MixColumns row.
      const __m128i t = _mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3));
      s[4 * col] = _mm_xor_si128(_mm_xor_si128(a0, t), x2(_mm_xor_si128(a0, a1)));
      s[4 * col + 1] = _mm_xor_si128(_mm_xor_si128(a1, t), x2(_mm_xor_si128(a1, a2)));
      s[4 * col + 2] = _mm_xor_si128(_mm_xor_si128(a2, t), x2(_mm_xor_si128(a2, a3)));
      s[4 * col + 3] = _mm_xor_si128(_mm_xor_si128(a3, t), x2(_mm_xor_si128(a3, a0)));
    }
    // The gather reads every column of w, so results go to s first and replace w only once all
    // four columns are done.
    for (int i = 0; i < 16; ++i) w[i] = s[i];
  }
  for (int i = 0; i < 8; ++i) v[i] = _mm_xor_si128(_mm_xor_si128(v[i], m[i]), _mm_xor_si128(w[i], w[i + 8]));
}

}  // namespace

X11_TARGET void echo512_aesni(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m128i v[8];
  // Each chaining word starts with 512 in its low 32 bits.
  for (int i = 0; i < 8; ++i) v[i] = _mm_set_epi32(0, 0, 0, 512);
  counted_blocks(v, in, len, 18, echo512_trailer, compress);
  // The digest is chaining words 0-3.
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), v[i]);
}

}  // namespace halvoren::x11
