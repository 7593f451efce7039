// Groestl-512 (the final-round version with the tweaked constants and shifts).
#include "platform/x11/aes_tables.h"
#include "platform/x11/common.h"
#include "platform/x11/groestl_blocks.h"
#include "platform/x11/groestl_tables.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Columns are big-endian 64-bit words: row 0 is the top byte.
constexpr int kShiftP[8] = {0, 1, 2, 3, 4, 5, 6, 11};
constexpr int kShiftQ[8] = {1, 3, 5, 11, 0, 2, 4, 6};

// Each table t[c] serves the byte in row c. Output column j xors eight lookups, and row c's byte
// comes from column (j + shift[c]) & 15, which is the ShiftBytes step: in P, row 7 of column 0
// comes from column 11.
inline void round_core(const uint64_t a[16], uint64_t b[16], const int *shift) {
  const auto &t = kGroestl.t;
  for (int j = 0; j < 16; ++j) {
    b[j] = t[0][a[(j + shift[0]) & 15] >> 56] ^ t[1][(a[(j + shift[1]) & 15] >> 48) & 0xff] ^
           t[2][(a[(j + shift[2]) & 15] >> 40) & 0xff] ^ t[3][(a[(j + shift[3]) & 15] >> 32) & 0xff] ^
           t[4][(a[(j + shift[4]) & 15] >> 24) & 0xff] ^ t[5][(a[(j + shift[5]) & 15] >> 16) & 0xff] ^
           t[6][(a[(j + shift[6]) & 15] >> 8) & 0xff] ^ t[7][a[(j + shift[7]) & 15] & 0xff];
  }
}

void perm_p(uint64_t a[16]) {
  uint64_t b[16];
  for (uint64_t r = 0; r < 14; ++r) {
    // P's constant goes into row 0 only: the top byte of column j gets (j << 4) ^ r, so column 3
    // in round 5 gets 0x35.
    for (uint64_t j = 0; j < 16; ++j) a[j] ^= ((j << 4) ^ r) << 56;
    round_core(a, b, kShiftP);
    // round_core reads a while it writes b, so the result is copied back after the round.
    for (int j = 0; j < 16; ++j) a[j] = b[j];
  }
}

void perm_q(uint64_t a[16]) {
  uint64_t b[16];
  for (uint64_t r = 0; r < 14; ++r) {
    // Q's constant complements the whole word. Rows 0-6 of every column flip, and row 7 gets 0xff
    // ^ ((j << 4) ^ r).
    for (uint64_t j = 0; j < 16; ++j) a[j] ^= ~((j << 4) ^ r);
    round_core(a, b, kShiftQ);
    for (int j = 0; j < 16; ++j) a[j] = b[j];
  }
}

void compress(uint64_t h[16], const unsigned char *block) {
  uint64_t p[16], q[16];
  for (int j = 0; j < 16; ++j) {
    q[j] = load64be(block + 8 * j);
    p[j] = h[j] ^ q[j];
  }
  perm_p(p);
  perm_q(q);
  // h becomes h ^ P(h ^ m) ^ Q(m), with m the big-endian columns of the block.
  for (int j = 0; j < 16; ++j) h[j] ^= p[j] ^ q[j];
}

}  // namespace

void groestl512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t h[16] = {};
  h[15] = 512;  // output size in bits, in the last bytes
  groestl512_blocks(h, in, len, compress);
  uint64_t p[16];
  // The output transform is P(h) ^ h. Only columns 8-15 are kept, which gives 64 bytes.
  for (int j = 0; j < 16; ++j) p[j] = h[j];
  perm_p(p);
  for (int j = 0; j < 8; ++j) store64be(out + 8 * j, p[8 + j] ^ h[8 + j]);
}

}  // namespace halvoren::x11
