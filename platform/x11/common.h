// Small helpers shared by the X11 hash functions: endian-safe loads and stores
// (always through memcpy, so unaligned input is fine) and rotations.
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

constexpr uint32_t rotl32(uint32_t x, int n) { return std::rotl(x, n); }
constexpr uint32_t rotr32(uint32_t x, int n) { return std::rotr(x, n); }
constexpr uint64_t rotl64(uint64_t x, int n) { return std::rotl(x, n); }
constexpr uint64_t rotr64(uint64_t x, int n) { return std::rotr(x, n); }

}  // namespace halvoren::x11::detail
