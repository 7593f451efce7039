// The Groestl-512 message schedule, shared by every implementation: the
// full 128-byte blocks, then the padded tail (0x80, then the number of
// blocks as a 64-bit big-endian count at the end).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

template <class State>
void groestl512_blocks(State *h, const unsigned char *in, size_t len,
                       void (*compress)(State *h, const unsigned char *block)) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(h, in + off);
  const size_t rest = len - off;
  unsigned char block[256] = {};
  const size_t total = pad_last_block(block, in + off, rest, 128, 8);
  store64be(block + total - 8, static_cast<uint64_t>(off / 128 + total / 128));
  for (size_t b = 0; b < total; b += 128) compress(h, block + b);
}

}  // namespace halvoren::x11::detail
