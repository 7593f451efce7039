// BLAKE-512 (the final-round version: 16 rounds).
#include "platform/x11/common.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

// Same start value as SHA-512.
constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The first 1024 fractional bits of pi (checked against a digit computation in the tests).
constexpr uint64_t kPi[16] = {
    0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL,
    0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL, 0xc0ac29b7c97c50ddULL, 0x3f84d5b5b5470917ULL,
    0x9216d5d98979fb1bULL, 0xd1310ba698dfb5acULL, 0x2ffd72dbd01adfb7ULL, 0xb8e1afed6a267e96ULL,
    0xba7c9045f12c7f99ULL, 0x24a19947b3916cf7ULL, 0x0801f2e2858efc16ULL, 0x636920d871574e69ULL,
};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline void g(uint64_t v[16], const uint64_t m[16], const uint8_t *s, int i, int a, int b, int c, int d) {
    const int x = s[2 * i], y = s[2 * i + 1];
    v[a] += v[b] + (m[x] ^ kPi[y]);
    v[d] = rotr64(v[d] ^ v[a], 32);
    v[c] += v[d];
    v[b] = rotr64(v[b] ^ v[c], 25);
    v[a] += v[b] + (m[y] ^ kPi[x]);
    v[d] = rotr64(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = rotr64(v[b] ^ v[c], 11);
}

// `bits`: message bits hashed up to the end of this block (0 for a block of padding only).
void compress(uint64_t h[8], const unsigned char *block, uint64_t bits) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64be(block + 8 * i);
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = kPi[i];
    v[12] = bits ^ kPi[4];
    v[13] = bits ^ kPi[5];
    v[14] = kPi[6];
    v[15] = kPi[7];
    for (int r = 0; r < 16; ++r) {
        const uint8_t *s = kSigma[r % 10];
        g(v, m, s, 0, 0, 4, 8, 12);
        g(v, m, s, 1, 1, 5, 9, 13);
        g(v, m, s, 2, 2, 6, 10, 14);
        g(v, m, s, 3, 3, 7, 11, 15);
        g(v, m, s, 4, 0, 5, 10, 15);
        g(v, m, s, 5, 1, 6, 11, 12);
        g(v, m, s, 6, 2, 7, 8, 13);
        g(v, m, s, 7, 3, 4, 9, 14);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

} // namespace

void blake512_portable(const unsigned char *in, size_t len, unsigned char out[64]) {
    uint64_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = kIv[i];
    size_t off = 0;
    for (; len - off >= 128; off += 128) compress(h, in + off, (off + 128) * 8);
    const size_t rest = len - off;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    unsigned char block[256] = {};
    if (rest) std::memcpy(block, in + off, rest);
    block[rest] = 0x80;
    const size_t total = rest <= 111 ? 128 : 256;
    block[total - 17] |= 0x01;
    store64be(block + total - 8, bits);
    if (total == 128) {
        compress(h, block, rest ? bits : 0);
    } else {
        compress(h, block, bits);
        compress(h, block + 128, 0);
    }
    for (int i = 0; i < 8; ++i) store64be(out + 8 * i, h[i]);
}

} // namespace halvoren::x11
