// Blue Midnight Wish, BMW-512.
#include "platform/x11/common.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

inline uint64_t s0(uint64_t x) { return (x >> 1) ^ (x << 3) ^ rotl64(x, 4) ^ rotl64(x, 37); }
inline uint64_t s1(uint64_t x) { return (x >> 1) ^ (x << 2) ^ rotl64(x, 13) ^ rotl64(x, 43); }
inline uint64_t s2(uint64_t x) { return (x >> 2) ^ (x << 1) ^ rotl64(x, 19) ^ rotl64(x, 53); }
inline uint64_t s3(uint64_t x) { return (x >> 2) ^ (x << 2) ^ rotl64(x, 28) ^ rotl64(x, 59); }
inline uint64_t s4(uint64_t x) { return (x >> 1) ^ x; }
inline uint64_t s5(uint64_t x) { return (x >> 2) ^ x; }

// Always inlined, so that each caller compiles it for its own target.
__attribute__((always_inline)) inline void compress(uint64_t h[16], const uint64_t m[16]) {
  uint64_t q[32], x[16];
  for (int i = 0; i < 16; ++i) x[i] = m[i] ^ h[i];
  // f0: sixteen signed sums of five (M ^ H) words each.
  const uint64_t w[16] = {
      x[5] - x[7] + x[10] + x[13] + x[14], x[6] - x[8] + x[11] + x[14] - x[15], x[0] + x[7] + x[9] - x[12] + x[15],
      x[0] - x[1] + x[8] - x[10] + x[13],  x[1] + x[2] + x[9] - x[11] - x[14],  x[3] - x[2] + x[10] - x[12] + x[15],
      x[4] - x[0] - x[3] - x[11] + x[13],  x[1] - x[4] - x[5] - x[12] - x[14],  x[2] - x[5] - x[6] + x[13] - x[15],
      x[0] - x[3] + x[6] - x[7] + x[14],   x[8] - x[1] - x[4] - x[7] + x[15],   x[8] - x[0] - x[2] - x[5] + x[9],
      x[1] + x[3] - x[6] - x[9] + x[10],   x[2] + x[4] + x[7] + x[10] + x[11],  x[3] - x[5] + x[8] - x[11] - x[12],
      x[12] - x[4] - x[6] - x[9] + x[13],
  };
  for (int j = 0; j < 16; j += 5) {
    q[j] = s0(w[j]) + h[(j + 1) & 15];
    if (j + 1 < 16) q[j + 1] = s1(w[j + 1]) + h[(j + 2) & 15];
    if (j + 2 < 16) q[j + 2] = s2(w[j + 2]) + h[(j + 3) & 15];
    if (j + 3 < 16) q[j + 3] = s3(w[j + 3]) + h[(j + 4) & 15];
    if (j + 4 < 16) q[j + 4] = s4(w[j + 4]) + h[(j + 5) & 15];
  }
  // The unrotated terms of the second expansion, q[j-16] + q[j-14] + ...
  // + q[j-4], as a sum that slides two words at a time (one for even j,
  // one for odd j).
  uint64_t even[2] = {};
  for (int j = 16; j < 32; ++j) {
    const int k = j - 16;
    const uint64_t add =
        (rotl64(m[k], k + 1) + rotl64(m[(k + 3) & 15], ((k + 3) & 15) + 1) -
         rotl64(m[(k + 10) & 15], ((k + 10) & 15) + 1) + static_cast<uint64_t>(j) * 0x0555555555555555ULL) ^
        h[(k + 7) & 15];
    uint64_t v;
    if (j < 18) {
      v = s1(q[j - 16]) + s2(q[j - 15]) + s3(q[j - 14]) + s0(q[j - 13]) + s1(q[j - 12]) + s2(q[j - 11]) +
          s3(q[j - 10]) + s0(q[j - 9]) + s1(q[j - 8]) + s2(q[j - 7]) + s3(q[j - 6]) + s0(q[j - 5]) + s1(q[j - 4]) +
          s2(q[j - 3]) + s3(q[j - 2]) + s0(q[j - 1]);
    } else {
      uint64_t &sum = even[j & 1];
      if (j < 20)
        sum = q[j - 16] + q[j - 14] + q[j - 12] + q[j - 10] + q[j - 8] + q[j - 6] + q[j - 4];
      else
        sum += q[j - 4] - q[j - 18];
      v = sum + rotl64(q[j - 15], 5) + rotl64(q[j - 13], 11) + rotl64(q[j - 11], 27) + rotl64(q[j - 9], 32) +
          rotl64(q[j - 7], 37) + rotl64(q[j - 5], 43) + rotl64(q[j - 3], 53) + s4(q[j - 2]) + s5(q[j - 1]);
    }
    q[j] = v + add;
  }
  uint64_t xl = 0, xh;
  for (int i = 16; i < 24; ++i) xl ^= q[i];
  xh = xl;
  for (int i = 24; i < 32; ++i) xh ^= q[i];
  h[0] = ((xh << 5) ^ (q[16] >> 5) ^ m[0]) + (xl ^ q[24] ^ q[0]);
  h[1] = ((xh >> 7) ^ (q[17] << 8) ^ m[1]) + (xl ^ q[25] ^ q[1]);
  h[2] = ((xh >> 5) ^ (q[18] << 5) ^ m[2]) + (xl ^ q[26] ^ q[2]);
  h[3] = ((xh >> 1) ^ (q[19] << 5) ^ m[3]) + (xl ^ q[27] ^ q[3]);
  h[4] = ((xh >> 3) ^ q[20] ^ m[4]) + (xl ^ q[28] ^ q[4]);
  h[5] = ((xh << 6) ^ (q[21] >> 6) ^ m[5]) + (xl ^ q[29] ^ q[5]);
  h[6] = ((xh >> 4) ^ (q[22] << 6) ^ m[6]) + (xl ^ q[30] ^ q[6]);
  h[7] = ((xh >> 11) ^ (q[23] << 2) ^ m[7]) + (xl ^ q[31] ^ q[7]);
  h[8] = rotl64(h[4], 9) + (xh ^ q[24] ^ m[8]) + ((xl << 8) ^ q[23] ^ q[8]);
  h[9] = rotl64(h[5], 10) + (xh ^ q[25] ^ m[9]) + ((xl >> 6) ^ q[16] ^ q[9]);
  h[10] = rotl64(h[6], 11) + (xh ^ q[26] ^ m[10]) + ((xl << 6) ^ q[17] ^ q[10]);
  h[11] = rotl64(h[7], 12) + (xh ^ q[27] ^ m[11]) + ((xl << 4) ^ q[18] ^ q[11]);
  h[12] = rotl64(h[0], 13) + (xh ^ q[28] ^ m[12]) + ((xl >> 3) ^ q[19] ^ q[12]);
  h[13] = rotl64(h[1], 14) + (xh ^ q[29] ^ m[13]) + ((xl >> 4) ^ q[20] ^ q[13]);
  h[14] = rotl64(h[2], 15) + (xh ^ q[30] ^ m[14]) + ((xl >> 7) ^ q[21] ^ q[14]);
  h[15] = rotl64(h[3], 16) + (xh ^ q[31] ^ m[15]) + ((xl >> 2) ^ q[22] ^ q[15]);
}

// One out-of-line copy per target: X11 runs eleven functions back to back,
// and one copy of the compression instead of one per call site (the message
// blocks and the final transformation) keeps the code that runs within the
// instruction caches.
__attribute__((noinline)) void compress_portable(uint64_t h[16], const uint64_t m[16]) { compress(h, m); }
// BMI2: RORX and SHLX/SHRX leave their sources intact, which saves copies.
__attribute__((target("bmi,bmi2"), noinline)) void compress_bmi2(uint64_t h[16], const uint64_t m[16]) {
  compress(h, m);
}

using Compress = void (*)(uint64_t *, const uint64_t *);

template <Compress Compress>
__attribute__((always_inline)) inline void compress_block(uint64_t h[16], const unsigned char *block) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64le(block + 8 * i);
  Compress(h, m);
}

template <Compress Compress>
__attribute__((always_inline)) inline void bmw512(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t h[16];
  // Start value: the bytes 0x80, 0x81, ... 0xff read as big-endian words.
  for (int i = 0; i < 16; ++i) {
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w = (w << 8) | static_cast<uint64_t>(0x80 + 8 * i + b);
    h[i] = w;
  }
  size_t off = 0;
  for (; len - off >= 128; off += 128) compress_block<Compress>(h, in + off);
  const size_t rest = len - off;
  unsigned char block[256] = {};
  const size_t total = pad_last_block(block, in + off, rest, 128, 8);
  store64le(block + total - 8, static_cast<uint64_t>(len) * 8);
  for (size_t b = 0; b < total; b += 128) compress_block<Compress>(h, block + b);
  // Final transformation: the chaining value becomes the message for a
  // fixed key.
  uint64_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = 0xaaaaaaaaaaaaaaa0ULL + static_cast<uint64_t>(i);
  Compress(key, h);
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, key[8 + i]);
}

}  // namespace

void bmw512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
  bmw512<compress_portable>(in, len, out);
}

void bmw512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]) { bmw512<compress_bmi2>(in, len, out); }

}  // namespace halvoren::x11
