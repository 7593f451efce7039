// SIMD-512 (version 1.1): number-theoretic-transform message expansion over
// Z/257, then four rounds of eight steps on eight parallel Feistel ladders
// and four feed-forward steps.
#include "platform/x11/common.h"
#include "platform/x11/simd_blocks.h"
#include "platform/x11/simd_tables.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Bitwise choice: each bit of a takes the bit of b where it is 1 and the bit of c where it is 0.
inline uint32_t if_(uint32_t a, uint32_t b, uint32_t c) { return (a & b) | (~a & c); }
// Bitwise majority: a result bit is set when at least two of a, b, c have it set.
inline uint32_t maj(uint32_t a, uint32_t b, uint32_t c) { return (a & b) | (c & (a | b)); }

struct State {
  uint32_t a[8], b[8], c[8], d[8];
};

// All eight rotated a words are taken before any ladder changes, because ladder j adds the rotated
// a of ladder j ^ perm. Writing s.a in the same loop would feed later ladders a word that has
// already been updated.
inline void step(State &s, const uint32_t w[8], bool use_if, int r, int sh, int perm) {
  uint32_t t[8];
  for (int j = 0; j < 8; ++j) t[j] = rotl32(s.a[j], r);
  uint32_t nd[8];
  for (int j = 0; j < 8; ++j) {
    const uint32_t f = use_if ? if_(s.a[j], s.b[j], s.c[j]) : maj(s.a[j], s.b[j], s.c[j]);
    nd[j] = rotl32(s.d[j] + w[j] + f, sh) + t[j ^ perm];
  }
  for (int j = 0; j < 8; ++j) {
    s.d[j] = s.c[j];
    s.c[j] = s.b[j];
    s.b[j] = t[j];
    s.a[j] = nd[j];
  }
}

#include "platform/x11/simd_expand.h"

void compress(uint32_t h[32], const unsigned char *block, int used, bool final) {
  alignas(32) int32_t y[16][16];
  expand(y, block, used, final);
  alignas(32) uint32_t z[32][8];
  expanded_words(z, y);
  State s;
  for (int j = 0; j < 8; ++j) {
    s.a[j] = h[j] ^ load32le(block + 4 * j);
    s.b[j] = h[8 + j] ^ load32le(block + 32 + 4 * j);
    s.c[j] = h[16 + j] ^ load32le(block + 64 + 4 * j);
    s.d[j] = h[24 + j] ^ load32le(block + 96 + 4 * j);
  }
  // Example, k = 13: row kSimdRot[1] = {28, 19, 22, 7}, t = 5 so MAJ, r = 19, sh = 22. The
  // exchange is kSimdPermXor[6] = 4 and the message is z[kSimdStepOrder[13]] = z[13].
  for (int k = 0; k < 32; ++k) {
    const int *rot = kSimdRot[k / 8];
    const int t = k % 8;
    step(s, z[kSimdStepOrder[k]], t < 4, rot[t % 4], rot[(t + 1) % 4], kSimdPermXor[k % 7]);
  }
  // Feed-forward: four more steps with the old chaining value as message.
  for (int k = 0; k < 4; ++k)
    step(s, h + 8 * k, true, kSimdRot[3][k], kSimdRot[3][(k + 1) % 4], kSimdPermXor[(32 + k) % 7]);
  // The new chaining value is the state after the feed-forward steps, taken as it stands with no
  // further XOR.
  for (int j = 0; j < 8; ++j) {
    h[j] = s.a[j];
    h[8 + j] = s.b[j];
    h[16 + j] = s.c[j];
    h[24 + j] = s.d[j];
  }
}

}  // namespace

void simd512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint32_t h[32];
  for (int i = 0; i < 32; ++i) h[i] = kSimdIv[i];
  // No length64 callback is passed, so the final length block always runs the full transform.
  simd512_blocks(h, in, len, compress);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, h[i]);
}

}  // namespace halvoren::x11
