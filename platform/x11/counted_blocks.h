// The message schedule of BLAKE-512, SHAvite-3-512 and ECHO-512, shared by
// all their implementations: every compression also takes the count of
// message bits up to the end of its block (0 for a block of padding only).
// Full 128-byte blocks, then the tail padded with 0x80 and `trailer` bytes
// (lengths and the like) that finish(end of the last block, bit count)
// writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

template <class State, class Finish>
void counted_blocks(State *h, const unsigned char *in, size_t len, size_t trailer, Finish finish,
                    void (*compress)(State *h, const unsigned char *block, uint64_t counter)) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(h, in + off, (off + 128) * 8);
  const size_t rest = len - off;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  unsigned char block[256] = {};
  const size_t total = pad_last_block(block, in + off, rest, 128, trailer);
  finish(block + total, bits);
  if (total == 128) {
    compress(h, block, rest ? bits : 0);
  } else {
    compress(h, block, bits);
    compress(h, block + 128, 0);
  }
}

// The trailers: end points just past the last block.
inline void blake512_trailer(unsigned char *end, uint64_t bits) {
  end[-17] |= 0x01;
  store64be(end - 8, bits);  // low half of the 128-bit count
}
inline void shavite512_trailer(unsigned char *end, uint64_t bits) {
  store64le(end - 18, bits);  // 128-bit bit count, then the digest size
  end[-2] = 0x00;
  end[-1] = 0x02;
}
inline void echo512_trailer(unsigned char *end, uint64_t bits) {
  end[-18] = 0x00;  // digest size 512, little-endian, then the bit count
  end[-17] = 0x02;
  store64le(end - 16, bits);
}

}  // namespace halvoren::x11::detail
