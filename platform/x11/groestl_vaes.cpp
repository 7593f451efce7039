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

// Bytewise product in GF(2^8) with the AES polynomial (as GF2P8MULB).
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i, x = (x << 1) ^ ((x & 0x80) ? 0x11b : 0))
    if (b >> i & 1) r ^= x;
  return static_cast<uint8_t>(r);
}
constexpr uint8_t kInv4 = [] {
  uint8_t v = 1;
  while (gf_mul(v, 4) != 1) ++v;
  return v;
}();

// Round constants are added at the end of the round before (MixBytes is
// linear): its sum Z of rows, which it multiplies by 4, takes the next
// round's constant divided by 4, for free in a three-input XOR. Only round
// 0 adds its own.
struct Tables {
  uint8_t mask[8][32];       // shuffle per row: P masks low, Q masks high
  uint8_t rc0[32];           // round 0: row 0 (P; Q complemented)
  uint8_t q_ones[32];        // rows 1-6 (Q complemented)
  uint8_t rc7[32];           // row 7 (Q)
  uint8_t next0[14][32];     // the constants of round r + 1 divided by 4,
  uint8_t next_ones[2][32];  // rows 0, 1-6 (next_ones[r == 13]) and 7;
  uint8_t next7[14][32];     // zero after the last round
  uint8_t to_rows[4][32];    // rows 2k, 2k+1, eight columns, twice
  uint8_t from_rows[2][32];  // columns 8-15 of the rows (in pairs) -> digest
  // P alone on four registers, rows i and i + 4 in register i.
  uint8_t split_mask[4][32];
  uint8_t split_rc0[32];        // round 0 constant of row 0
  uint8_t split_next0[14][32];  // as next0
};

constexpr Tables make_tables() {
  Tables t{};
  const GroestlMasks p = groestl_masks(kGroestlShiftP), q = groestl_masks(kGroestlShiftQ);
  for (int row = 0; row < 8; ++row)
    for (int i = 0; i < 16; ++i) {
      t.mask[row][i] = p.m[row][i];
      t.mask[row][16 + i] = q.m[row][i];
    }
  // Row 0 of P and row 7 of Q take 16 c ^ r in column c, Q's complemented.
  auto rc0 = [](int r, int i) { return static_cast<uint8_t>(i < 16 ? 16 * i ^ r : 0xff); };
  auto ones = [](int i) { return static_cast<uint8_t>(i < 16 ? 0 : 0xff); };
  auto rc7 = [](int r, int i) { return static_cast<uint8_t>(i < 16 ? 0 : 0xff ^ 16 * (i - 16) ^ r); };
  for (int i = 0; i < 32; ++i) {
    t.rc0[i] = rc0(0, i);
    t.q_ones[i] = ones(i);
    t.rc7[i] = rc7(0, i);
    t.next_ones[0][i] = gf_mul(ones(i), kInv4);
    t.split_rc0[i] = i < 16 ? rc0(0, i) : 0;
    for (int r = 0; r < 13; ++r) {
      t.next0[r][i] = gf_mul(rc0(r + 1, i), kInv4);
      t.next7[r][i] = gf_mul(rc7(r + 1, i), kInv4);
      t.split_next0[r][i] = i < 16 ? t.next0[r][i] : 0;
    }
  }
  for (int row = 0; row < 4; ++row)
    for (int i = 0; i < 16; ++i) {
      t.split_mask[row][i] = p.m[row][i];
      t.split_mask[row][16 + i] = p.m[row + 4][i];
    }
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
// MixBytes row k = 2,2,3,4,5,3,5,7 times rows k..k+7 (indices mod 8), for
// the first `Rows` rows of out, plus 4 next[k]: X + 2 Y + 4 (Z + next)
// with X = a2+a4+a5+a6+a7, Y = a0+a1+a2+a5+a7, Z = a3+a4+a6+a7 (indices
// from k), using sums of neighbouring rows.
template <int Rows>
X11_TARGET __attribute__((always_inline)) inline void mix_bytes(const __m256i a[8], const __m256i next[Rows],
                                                                __m256i out[]) {
  __m256i u[8];
  for (int i = 0; i < 8; ++i) u[i] = _mm256_xor_si256(a[i], a[(i + 1) & 7]);
  const __m256i two = _mm256_set1_epi8(2), four = _mm256_set1_epi8(4);
  for (int k = 0; k < Rows; ++k) {
    const __m256i x = xor3(a[(k + 2) & 7], u[(k + 4) & 7], u[(k + 6) & 7]);
    const __m256i y = _mm256_xor_si256(xor3(u[k], a[(k + 2) & 7], a[(k + 5) & 7]), a[(k + 7) & 7]);
    const __m256i z = xor3(u[(k + 3) & 7], u[(k + 6) & 7], next[k]);
    out[k] = xor3(x, _mm256_gf2p8mul_epi8(y, two), _mm256_gf2p8mul_epi8(z, four));
  }
}

// Round r of P and Q, leaving round r + 1's constants added.
X11_TARGET __attribute__((always_inline)) inline void round(__m256i a[8], int r) {
  for (int i = 0; i < 8; ++i)
    a[i] = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(a[i], ld256(kT.mask[i])), _mm256_setzero_si256());
  const __m256i ones = ld256(kT.next_ones[r == 13]);
  const __m256i next[8] = {ld256(kT.next0[r]), ones, ones, ones, ones, ones, ones, ld256(kT.next7[r])};
  __m256i out[8];
  mix_bytes<8>(a, next, out);
  for (int k = 0; k < 8; ++k) a[k] = out[k];
}

// A round of P alone, rows i and i + 4 in register i: with the lanes of
// each register swapped as rows 4-7 (rows 4-7 and 0-3 in the high lanes),
// MixBytes of rows 0-3 is the eight-row formula.
X11_TARGET __attribute__((always_inline)) inline void round_split(__m256i a[4], int r) {
  __m256i rows[8];
  for (int i = 0; i < 4; ++i) {
    rows[i] = _mm256_aesenclast_epi128(_mm256_shuffle_epi8(a[i], ld256(kT.split_mask[i])), _mm256_setzero_si256());
    rows[i + 4] = _mm256_permute2x128_si256(rows[i], rows[i], 0x01);
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i next[4] = {ld256(kT.split_next0[r]), zero, zero, zero};
  mix_bytes<4>(rows, next, a);
}

// P in the low lanes and Q in the high lanes, fourteen rounds. Kept as a
// loop and out of line: X11 runs eleven functions back to back, and code
// that fits the instruction caches matters more than the loop overhead.
// The rounds work on a local copy, which stays in registers (through the
// pointer, every round stored the state back to memory).
X11_TARGET __attribute__((noinline)) void permute(__m256i a[8]) {
  __m256i s[8];
  for (int i = 0; i < 8; ++i) s[i] = a[i];
  s[0] = _mm256_xor_si256(s[0], ld256(kT.rc0));
  for (int i = 1; i < 7; ++i) s[i] = _mm256_xor_si256(s[i], ld256(kT.q_ones));
  s[7] = _mm256_xor_si256(s[7], ld256(kT.rc7));
#pragma GCC unroll 1
  for (int r = 0; r < 14; ++r) round(s, r);
  for (int i = 0; i < 8; ++i) a[i] = s[i];
}

// P alone (the output transform), on four registers.
X11_TARGET __attribute__((noinline)) void permute_p(__m256i a[4]) {
  __m256i s[4];
  for (int i = 0; i < 4; ++i) s[i] = a[i];
  s[0] = _mm256_xor_si256(s[0], ld256(kT.split_rc0));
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
