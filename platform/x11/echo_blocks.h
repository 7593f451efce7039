// The ECHO-512 message schedule, shared by every implementation: the full
// 128-byte blocks, then the padded tail (0x80, the digest size 512 and the
// 128-bit count of message bits), each block compressed with the counter
// it takes: the message bits up to its end, or 0 for a block of padding
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

template <class State>
void echo512_blocks(State *v, const unsigned char *in, size_t len,
                    void (*compress)(State *v, const unsigned char *block, uint64_t counter)) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(v, in + off, (off + 128) * 8);
  const size_t rest = len - off;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  unsigned char block[256] = {};
  const size_t total = pad_last_block(block, in + off, rest, 128, 18);
  block[total - 18] = 0x00;  // digest size 512, little-endian
  block[total - 17] = 0x02;
  store64le(block + total - 16, bits);
  if (total == 128) {
    compress(v, block, rest ? bits : 0);
  } else {
    compress(v, block, bits);
    compress(v, block + 128, 0);
  }
}

}  // namespace halvoren::x11::detail
