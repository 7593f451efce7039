// ECHO-512: 1024-bit chaining value, 1024-bit message blocks, 10 rounds of
// two AES rounds on each of the sixteen 128-bit words.
#include "platform/x11/aes_tables.h"
#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

inline uint32_t xtime4(uint32_t x) { return ((x & 0x7f7f7f7fu) << 1) ^ (((x >> 7) & 0x01010101u) * 0x1bu); }

// `bits`: message bits hashed up to the end of this block (0 for padding only).
void compress(uint32_t v[8][4], const unsigned char *block, uint64_t bits) {
  uint32_t w[16][4], m[8][4];
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) {
      m[i][c] = load32le(block + 16 * i + 4 * c);
      w[i][c] = v[i][c];
      w[8 + i][c] = m[i][c];
    }
  uint64_t k = bits;
  for (int r = 0; r < 10; ++r) {
    // BIG.SubWords: two AES rounds, keyed by the counter then the (zero) salt.
    for (int i = 0; i < 16; ++i) {
      uint32_t t[4];
      aes_round(w[i], t);
      t[0] ^= static_cast<uint32_t>(k);
      t[1] ^= static_cast<uint32_t>(k >> 32);
      aes_round(t, w[i]);
      ++k;
    }
    // BIG.ShiftRows: word (row, col) moves to column col - row.
    uint32_t s[16][4];
    for (int i = 0; i < 16; ++i) {
      const int row = i & 3, col = i >> 2;
      for (int c = 0; c < 4; ++c) s[i][c] = w[row + 4 * ((col + row) & 3)][c];
    }
    // BIG.MixColumns: AES MixColumns across the four words of a column, byte-wise.
    for (int col = 0; col < 4; ++col) {
      for (int c = 0; c < 4; ++c) {
        const uint32_t a0 = s[4 * col][c], a1 = s[4 * col + 1][c], a2 = s[4 * col + 2][c], a3 = s[4 * col + 3][c];
        const uint32_t t = a0 ^ a1 ^ a2 ^ a3;
        w[4 * col][c] = a0 ^ t ^ xtime4(a0 ^ a1);
        w[4 * col + 1][c] = a1 ^ t ^ xtime4(a1 ^ a2);
        w[4 * col + 2][c] = a2 ^ t ^ xtime4(a2 ^ a3);
        w[4 * col + 3][c] = a3 ^ t ^ xtime4(a3 ^ a0);
      }
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) v[i][c] ^= m[i][c] ^ w[i][c] ^ w[i + 8][c];
}

}  // namespace

void echo512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t v[8][4] = {};
  for (int i = 0; i < 8; ++i) v[i][0] = 512;
  counted_blocks(v, in, len, 18, echo512_trailer, compress);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) store32le(out + 16 * i + 4 * c, v[i][c]);
}

}  // namespace halvoren::x11
