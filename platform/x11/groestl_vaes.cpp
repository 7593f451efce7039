// Groestl-512 with VAES, GFNI and AVX-512: the rows of P and Q share
// registers (P in the low 128-bit lane, Q in the high one), so one
// instruction works on both permutations. Rows are shuffled and passed
// through AESENCLAST as in the AES-NI code (groestl_shift.h); MixBytes
// multiplies by constants with GF2P8MULB (the field polynomial is the AES
// one) and sums three terms at a time with VPTERNLOG. Blocks are turned
// into rows and back with two-source byte permutations. Only 256-bit
// registers: 512-bit instructions lower the clock for what runs after them.
#include <immintrin.h>

#include "platform/x11/common.h"
#include "platform/x11/fast.h"
#include "platform/x11/groestl_blocks.h"
#include "platform/x11/groestl_shift.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl,avx512bw,avx512vbmi,vaes,gfni,aes")))

struct Tables {
  uint8_t mask[8][32];       // shuffle per row: P masks low, Q masks high
  uint8_t rc0[14][32];       // round constant of row 0 (P) per round
  uint8_t rc7[14][32];       // round constant of row 7 (Q) per round
  uint8_t q_ones[32];        // rows 1-6: Q complements them
  uint8_t to_rows[4][32];    // rows 2k, 2k+1, eight columns, twice
  uint8_t from_rows[2][32];  // columns 8-15 of the rows (in pairs) -> digest
  // P alone on four registers, rows i and i + 4 in register i.
  uint8_t split_mask[4][32];
  uint8_t split_rc0[14][32];  // round constant of row 0 per round
};

constexpr Tables make_tables() {
  Tables t{};
  const GroestlMasks p = groestl_masks(kGroestlShiftP), q = groestl_masks(kGroestlShiftQ);
  for (int row = 0; row < 8; ++row)
    for (int i = 0; i < 16; ++i) {
      t.mask[row][i] = p.m[row][i];
      t.mask[row][16 + i] = q.m[row][i];
    }
  for (int r = 0; r < 14; ++r)
    for (int c = 0; c < 16; ++c) {
      t.rc0[r][c] = static_cast<uint8_t>(16 * c ^ r);
      t.rc0[r][16 + c] = 0xff;
      t.rc7[r][c] = 0;
      t.rc7[r][16 + c] = static_cast<uint8_t>(0xff ^ 16 * c ^ r);
    }
  for (int i = 16; i < 32; ++i) t.q_ones[i] = 0xff;
  for (int row = 0; row < 4; ++row)
    for (int i = 0; i < 16; ++i) {
      t.split_mask[row][i] = p.m[row][i];
      t.split_mask[row][16 + i] = p.m[row + 4][i];
    }
  for (int r = 0; r < 14; ++r)
    for (int c = 0; c < 16; ++c) t.split_rc0[r][c] = static_cast<uint8_t>(16 * c ^ r);
  // Byte 8 c + r of a block is row r, column c. From eight columns (64
  // bytes), each 128-bit lane gets row 2k then row 2k + 1.
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 32; ++j) t.to_rows[k][j] = static_cast<uint8_t>(8 * (j % 8) + 2 * k + (j / 8) % 2);
  // Digest byte j is row j % 8, column 8 + j / 8; the source holds the
  // columns 8-15 of row r at 8 r.
  for (int j = 0; j < 64; ++j) t.from_rows[j / 32][j % 32] = static_cast<uint8_t>(8 * (j % 8) + j / 8);
  return t;
}
alignas(32) constexpr Tables kT = make_tables();

X11_TARGET inline __m256i ld256(const uint8_t *p) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(p)); }
X11_TARGET inline __m256i xor3(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi32(a, b, c, 0x96); }

// MixBytes row k = 2,2,3,4,5,3,5,7 times rows k..k+7 (indices mod 8), for
// the first `Rows` rows of out: X + 2 Y + 4 Z with X = a2+a4+a5+a6+a7,
// Y = a0+a1+a2+a5+a7, Z = a3+a4+a6+a7 (indices from k), using sums of
// neighbouring rows.
template <int Rows>
X11_TARGET __attribute__((always_inline)) inline void mix_bytes(const __m256i a[8], __m256i out[]) {
  __m256i u[8];
  for (int i = 0; i < 8; ++i) u[i] = _mm256_xor_si256(a[i], a[(i + 1) & 7]);
  const __m256i two = _mm256_set1_epi8(2), four = _mm256_set1_epi8(4);
  for (int k = 0; k < Rows; ++k) {
    const __m256i x = xor3(a[(k + 2) & 7], u[(k + 4) & 7], u[(k + 6) & 7]);
    const __m256i y = _mm256_xor_si256(xor3(u[k], a[(k + 2) & 7], a[(k + 5) & 7]), a[(k + 7) & 7]);
    const __m256i z = _mm256_xor_si256(u[(k + 3) & 7], u[(k + 6) & 7]);
    out[k] = xor3(x, _mm256_gf2p8mul_epi8(y, two), _mm256_gf2p8mul_epi8(z, four));
  }
}

X11_TARGET __attribute__((always_inline)) inline void round(__m256i a[8], int r) {
  a[0] = _mm256_xor_si256(a[0], ld256(kT.rc0[r]));
  for (int i = 1; i < 7; ++i) a[i] = _mm256_xor_si256(a[i], ld256(kT.q_ones));
  a[7] = _mm256_xor_si256(a[7], ld256(kT.rc7[r]));
  for (int i = 0; i < 8; ++i)
    a[i] = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(a[i], ld256(kT.mask[i])), _mm256_setzero_si256());
  __m256i out[8];
  mix_bytes<8>(a, out);
  for (int k = 0; k < 8; ++k) a[k] = out[k];
}

// A round of P alone, rows i and i + 4 in register i: with the lanes of
// each register swapped as rows 4-7 (rows 4-7 and 0-3 in the high lanes),
// MixBytes of rows 0-3 is the eight-row formula.
X11_TARGET __attribute__((always_inline)) inline void round_split(__m256i a[4], int r) {
  a[0] = _mm256_xor_si256(a[0], ld256(kT.split_rc0[r]));
  __m256i rows[8];
  for (int i = 0; i < 4; ++i) {
    rows[i] = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(a[i], ld256(kT.split_mask[i])), _mm256_setzero_si256());
    rows[i + 4] = _mm256_permute2x128_si256(rows[i], rows[i], 0x01);
  }
  mix_bytes<4>(rows, a);
}

// P in the low lanes and Q in the high lanes, fourteen rounds. Kept as a
// loop and out of line: X11 runs eleven functions back to back, and code
// that fits the instruction caches matters more than the loop overhead.
// The rounds work on a local copy, which stays in registers (through the
// pointer, every round stored the state back to memory).
X11_TARGET __attribute__((noinline)) void permute(__m256i a[8]) {
  __m256i s[8];
  for (int i = 0; i < 8; ++i) s[i] = a[i];
#pragma GCC unroll 1
  for (int r = 0; r < 14; ++r) round(s, r);
  for (int i = 0; i < 8; ++i) a[i] = s[i];
}

// P alone (the output transform), on four registers.
X11_TARGET __attribute__((noinline)) void permute_p(__m256i a[4]) {
  __m256i s[4];
  for (int i = 0; i < 4; ++i) s[i] = a[i];
#pragma GCC unroll 1
  for (int r = 0; r < 14; ++r) round_split(s, r);
  for (int i = 0; i < 4; ++i) a[i] = s[i];
}

// h (rows, in the low lanes; high lanes zero) ^= P(h ^ m) ^ Q(m).
X11_TARGET void compress(__m256i h[8], const unsigned char *block) {
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 32));
  const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 64));
  const __m256i c3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block + 96));
  __m256i a[8];
  for (int k = 0; k < 4; ++k) {
    const __m256i idx = ld256(kT.to_rows[k]);
    const __m256i left = _mm256_permutex2var_epi8(c0, idx, c1), right = _mm256_permutex2var_epi8(c2, idx, c3);
    // Message row i in both lanes.
    a[2 * k] = _mm256_xor_si256(h[2 * k], _mm256_unpacklo_epi64(left, right));
    a[2 * k + 1] = _mm256_xor_si256(h[2 * k + 1], _mm256_unpackhi_epi64(left, right));
  }
  permute(a);
  for (int i = 0; i < 8; ++i) {
    const __m128i pq = _mm_xor_si128(_mm256_castsi256_si128(a[i]), _mm256_extracti128_si256(a[i], 1));
    h[i] = _mm256_xor_si256(h[i], _mm256_zextsi128_si256(pq));
  }
}

}  // namespace

X11_TARGET void groestl512_vaes(const unsigned char *in, size_t len, unsigned char out[64]) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_setzero_si256();
  h[6] = _mm256_zextsi128_si256(_mm_insert_epi8(_mm_setzero_si128(), 0x02, 15));  // 512 in the last bytes
  groestl512_blocks(h, in, len, compress);
  // Output: P(h) ^ h, with rows i and i + 4 in register i.
  __m256i p[4], hs[4];
  for (int i = 0; i < 4; ++i) p[i] = hs[i] = _mm256_inserti128_si256(h[i], _mm256_castsi256_si128(h[i + 4]), 1);
  permute_p(p);
  for (int i = 0; i < 4; ++i) p[i] = _mm256_xor_si256(p[i], hs[i]);
  // Columns 8-15 of rows 0, 1 | 4, 5 and of rows 2, 3 | 6, 7, then rows 0-3 and 4-7.
  const __m256i k0415 = _mm256_unpackhi_epi64(p[0], p[1]), k2637 = _mm256_unpackhi_epi64(p[2], p[3]);
  const __m256i k01 = _mm256_permute2x128_si256(k0415, k2637, 0x20);
  const __m256i k23 = _mm256_permute2x128_si256(k0415, k2637, 0x31);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permutex2var_epi8(k01, ld256(kT.from_rows[0]), k23));
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32),
                      _mm256_permutex2var_epi8(k01, ld256(kT.from_rows[1]), k23));
}

}  // namespace halvoren::x11
