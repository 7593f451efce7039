// BLAKE-512 (the final-round version: 16 rounds).
#include "platform/x11/blake_constants.h"
#include "platform/x11/common.h"
#include "platform/x11/counted_blocks.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

constexpr const uint64_t *kIv = kBlakeIv;
constexpr const uint64_t *kPi = kBlakePi;
constexpr const auto &kSigma = kBlakeSigma;

inline void g(uint64_t v[16], const uint64_t m[16], const uint8_t *s, int i, int a, int b, int c, int d) {
  const int x = s[2 * i], y = s[2 * i + 1];
  v[a] += v[b] + (m[x] ^ kPi[y]);
  v[d] = rotr64(v[d] ^ v[a], 32);
  v[c] += v[d];
  v[b] = rotr64(v[b] ^ v[c], 25);
  v[a] += v[b] + (m[y] ^ kPi[x]);
  v[d] = rotr64(v[d] ^ v[a], 16);
  v[c] += v[d];
  v[b] = rotr64(v[b] ^ v[c], 11);
}

// `bits`: message bits hashed up to the end of this block (0 for a block of padding only).
void compress(uint64_t h[8], const unsigned char *block, uint64_t bits) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64be(block + 8 * i);
  for (int i = 0; i < 8; ++i) v[i] = h[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kPi[i];
  v[12] = bits ^ kPi[4];
  v[13] = bits ^ kPi[5];
  v[14] = kPi[6];
  v[15] = kPi[7];
  for (int r = 0; r < 16; ++r) {
    const uint8_t *s = kSigma[r % 10];
    g(v, m, s, 0, 0, 4, 8, 12);
    g(v, m, s, 1, 1, 5, 9, 13);
    g(v, m, s, 2, 2, 6, 10, 14);
    g(v, m, s, 3, 3, 7, 11, 15);
    g(v, m, s, 4, 0, 5, 10, 15);
    g(v, m, s, 5, 1, 6, 11, 12);
    g(v, m, s, 6, 2, 7, 8, 13);
    g(v, m, s, 7, 3, 4, 9, 14);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void blake512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = kIv[i];
  counted_blocks(h, in, len, 16, blake512_trailer, compress);
  for (int i = 0; i < 8; ++i) store64be(out + 8 * i, h[i]);
}

}  // namespace halvoren::x11
