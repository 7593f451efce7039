// The BLAKE-512 message schedule, shared by every implementation: the full
// 128-byte blocks, then the padded tail (0x80, a 1 bit before the 128-bit
// big-endian count of message bits), each block compressed with the count
// of message bits up to its end, or 0 for a block of padding only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

template <class State>
void blake512_blocks(State *h, const unsigned char *in, size_t len,
                     void (*compress)(State *h, const unsigned char *block, uint64_t bits)) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(h, in + off, (off + 128) * 8);
  const size_t rest = len - off;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  unsigned char block[256] = {};
  const size_t total = pad_last_block(block, in + off, rest, 128, 16);
  block[total - 17] |= 0x01;
  store64be(block + total - 8, bits);
  if (total == 128) {
    compress(h, block, rest ? bits : 0);
  } else {
    compress(h, block, bits);
    compress(h, block + 128, 0);
  }
}

}  // namespace halvoren::x11::detail
