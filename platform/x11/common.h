// Small helpers shared by the X11 hash functions: endian-safe loads and stores
// (always through memcpy, so unaligned input is fine), the common start of
// the padding and rotations.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvoren::x11::detail {

inline uint32_t load32le(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load64le(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t load32be(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load64be(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline void store32le(unsigned char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store64le(unsigned char *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void store32be(unsigned char *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store64be(unsigned char *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Copies the `n` bytes (fewer than 256) of a message's last, partial
// block. A memcpy of a length known only at run time becomes a library call
// or a microcoded string move, both slow to start for so few bytes; one
// fixed-size copy per set bit of `n` compiles to plain moves.
inline void copy_tail(unsigned char *dst, const unsigned char *src, size_t n) {
  size_t i = 0;
  auto chunk = [&]<size_t Size>() {
    if (n & Size) {
      std::memcpy(dst + i, src + i, Size);
      i += Size;
    }
  };
  chunk.template operator()<128>();
  chunk.template operator()<64>();
  chunk.template operator()<32>();
  chunk.template operator()<16>();
  chunk.template operator()<8>();
  chunk.template operator()<4>();
  chunk.template operator()<2>();
  chunk.template operator()<1>();
}

// The last block of a message: its final `rest` bytes (fewer than a block)
// copied from `tail` into `buf` (zeroed, two blocks long), then the 0x80
// padding byte. Returns the padded length: one block if `trailer` more
// bytes (length fields and the like) fit after the 0x80, else two.
inline size_t pad_last_block(unsigned char *buf, const unsigned char *tail, size_t rest, size_t block, size_t trailer) {
  copy_tail(buf, tail, rest);
  buf[rest] = 0x80;
  return rest + 1 + trailer <= block ? block : 2 * block;
}

constexpr uint32_t rotl32(uint32_t x, int n) { return std::rotl(x, n); }
constexpr uint32_t rotr32(uint32_t x, int n) { return std::rotr(x, n); }
constexpr uint64_t rotl64(uint64_t x, int n) { return std::rotl(x, n); }
constexpr uint64_t rotr64(uint64_t x, int n) { return std::rotr(x, n); }

}  // namespace halvoren::x11::detail
