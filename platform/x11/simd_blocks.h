// The SIMD-512 message schedule, shared by every implementation: the full
// 128-byte blocks, the zero-padded tail if any, then the final block that
// holds the message length in bits. compress(h, block, used, final) may
// assume that bytes from `used` on are zero. An implementation can pass
// `length64` to compress the final block of a 64-byte message (as every
// stage inside X11 hashes) from a transform computed once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/x11/common.h"

namespace halvoren::x11::detail {

// The transform of the final block of a 64-byte message, which never
// changes: made once (thread-safely) with the implementation's Expand.
template <class Words, void (*Expand)(Words &w, const unsigned char *block, int used, bool final)>
const Words &simd512_length64_words() {
  static const Words kWords = [] {
    Words w;
    unsigned char block[128] = {};
    store64le(block, 64 * 8);
    Expand(w, block, 8, true);
    return w;
  }();
  return kWords;
}

template <class State>
void simd512_blocks(State *h, const unsigned char *in, size_t len,
                    void (*compress)(State *h, const unsigned char *block, int used, bool final),
                    void (*length64)(State *h, const unsigned char *block) = nullptr) {
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress(h, in + off, 128, false);
  const size_t rest = len - off;
  alignas(32) unsigned char block[128] = {};
  if (rest) {
    copy_tail(block, in + off, rest);
    compress(h, block, static_cast<int>(rest), false);
  }
  std::memset(block, 0, sizeof block);
  store64le(block, static_cast<uint64_t>(len) * 8);
  if (len == 64 && length64)
    length64(h, block);
  else
    compress(h, block, 8, true);
}

}  // namespace halvoren::x11::detail
