// SHAvite-3-512 (the tweaked second-round version): HAIFA mode around a
// 14-round, four-branch Feistel cipher whose round function is four AES rounds.
#include "platform/x11/aes_tables.h"
#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Published SHAvite-3-512 start value (the chaining value for a 512-bit digest).
constexpr uint32_t kIv[16] = {
    0x72fccdd8, 0x79ca4727, 0x128a077b, 0x40d55aec, 0xd1901a06, 0x430ae307, 0xb29f5cd1, 0xdf07fbfc,
    0x8e45d73d, 0x681ab538, 0xbde86578, 0xdd577e47, 0xe275eade, 0x502d9fcd, 0xb9357178, 0x022a4b9a,
};

// Message expansion: 32 message words grow to 448 round-key words, in
// alternating non-linear (AES round) and linear chunks of 32. The 128-bit
// counter enters four times, one word complemented each time.
void expand(uint32_t rk[448], const unsigned char *block, uint64_t counter) {
  for (int i = 0; i < 32; ++i) rk[i] = load32le(block + 4 * i);
  const uint32_t cnt[4] = {static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), 0, 0};
  int i = 32;
  for (;;) {
    for (int g = 0; g < 8; ++g, i += 4) {
      const uint32_t x[4] = {rk[i - 31], rk[i - 30], rk[i - 29], rk[i - 32]};
      uint32_t y[4];
      aes_round(x, y);
      for (int k = 0; k < 4; ++k) rk[i + k] = y[k] ^ rk[i - 4 + k];
      if (i == 32) {
        rk[32] ^= cnt[0];
        rk[33] ^= cnt[1];
        rk[34] ^= cnt[2];
        rk[35] ^= ~cnt[3];
      } else if (i == 164) {
        rk[164] ^= cnt[3];
        rk[165] ^= cnt[2];
        rk[166] ^= cnt[1];
        rk[167] ^= ~cnt[0];
      } else if (i == 316) {
        rk[316] ^= cnt[2];
        rk[317] ^= cnt[3];
        rk[318] ^= cnt[0];
        rk[319] ^= ~cnt[1];
      } else if (i == 440) {
        rk[440] ^= cnt[1];
        rk[441] ^= cnt[0];
        rk[442] ^= cnt[3];
        rk[443] ^= ~cnt[2];
      }
    }
    if (i == 448) break;
    for (int k = 0; k < 32; ++k, ++i) rk[i] = rk[i - 32] ^ rk[i - 7];
  }
}

// x = F(x): four AES rounds, each preceded by a round-key addition.
inline void f4(uint32_t x[4], const uint32_t *k) {
  for (int r = 0; r < 4; ++r) {
    uint32_t t[4];
    for (int c = 0; c < 4; ++c) t[c] = x[c] ^ k[4 * r + c];
    aes_round(t, x);
  }
}

void compress(uint32_t h[16], const unsigned char *block, uint64_t counter) {
  uint32_t rk[448];
  expand(rk, block, counter);
  uint32_t p[4][4];
  for (int b = 0; b < 4; ++b)
    for (int c = 0; c < 4; ++c) p[b][c] = h[4 * b + c];
  for (int r = 0; r < 14; ++r) {
    // Branch roles turn by one position each round.
    uint32_t *t0 = p[(4 - r % 4) % 4], *s0 = p[(5 - r % 4) % 4];
    uint32_t *t1 = p[(6 - r % 4) % 4], *s1 = p[(7 - r % 4) % 4];
    uint32_t x[4];
    for (int c = 0; c < 4; ++c) x[c] = s0[c];
    f4(x, rk + 32 * r);
    for (int c = 0; c < 4; ++c) t0[c] ^= x[c];
    for (int c = 0; c < 4; ++c) x[c] = s1[c];
    f4(x, rk + 32 * r + 16);
    for (int c = 0; c < 4; ++c) t1[c] ^= x[c];
  }
  // After 14 turns the branch roles have moved by two places.
  for (int b = 0; b < 4; ++b)
    for (int c = 0; c < 4; ++c) h[4 * b + c] ^= p[(b + 2) & 3][c];
}

}  // namespace

void shavite512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t h[16];
  for (int i = 0; i < 16; ++i) h[i] = kIv[i];
  counted_blocks(h, in, len, 18, shavite512_trailer, compress);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, h[i]);
}

}  // namespace halvoren::x11
