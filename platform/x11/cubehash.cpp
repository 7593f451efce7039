// CubeHash16/32-512: 16 rounds per 32-byte block, 10 x 16 final rounds.
#include "platform/x11/common.h"
#include "platform/x11/cubehash_constants.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// The 32-byte block goes into state words 0-7 only, as little-endian words, before the 16 rounds.
void absorb(CubeHashState *s, const unsigned char *p) {
  for (int i = 0; i < 8; ++i) s->x[i] ^= load32le(p + 4 * i);
  cubehash_rounds(s->x, kCubeHashRounds);
}

}  // namespace

void cubehash512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  CubeHashState s = kCubeHashIv;
  cubehash512_blocks(&s, in, len, absorb);
  // Xoring 1 into word 31 separates the finish from ordinary absorbs; 160 rounds follow, then
  // words 0-15 are the digest.
  s.x[31] ^= 1;
  cubehash_rounds(s.x, 10 * kCubeHashRounds);
  for (int i = 0; i < 16; ++i) store32le(out + 4 * i, s.x[i]);
}

}  // namespace halvoren::x11
