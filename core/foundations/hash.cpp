#include "core/foundations/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <stdexcept>

namespace halvoren {

namespace {

// Fetched once: implicit fetches on every call cost more than hashing a key.
const EVP_MD *fetched_md(const char *name) {
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  return md;
}

const EVP_MD *md_sha256() {
  static const EVP_MD *md = fetched_md("SHA256");
  return md;
}

const EVP_MD *md_sha512() {
  static const EVP_MD *md = fetched_md("SHA512");
  return md;
}

const EVP_MD *md_ripemd160() {
  // Absent when no loaded provider offers it (OpenSSL 3 before 3.0.7 keeps it in "legacy").
  static const EVP_MD *md = fetched_md("RIPEMD160");
  return md;
}

struct CtxHolder {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~CtxHolder() { EVP_MD_CTX_free(ctx); }
};

void digest(const EVP_MD *md, const uint8_t *data, size_t size, uint8_t *out) {
  thread_local CtxHolder holder;
  if (!md || !holder.ctx || EVP_DigestInit_ex2(holder.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(holder.ctx, data, size) != 1 || EVP_DigestFinal_ex(holder.ctx, out, nullptr) != 1)
    throw std::runtime_error("hash function failed");
}

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t rmd_f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j / 16) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

constexpr uint8_t kR[80] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3,  12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2,  4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t kRp[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,
                             0,  13, 5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,
                             11, 8,  12, 2, 10, 0,  4,  13, 8,  6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13,
                             9,  7,  10, 14, 12, 15, 10, 4, 1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kS[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSp[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kK[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kKp[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

void rmd_compress(uint32_t h[5], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
           uint32_t{block[4 * i + 3]} << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  uint32_t ap = a, bp = b, cp = c, dp = d, ep = e;
  for (int j = 0; j < 80; ++j) {
    uint32_t t = rol(a + rmd_f(j, b, c, d) + x[kR[j]] + kK[j / 16], kS[j]) + e;
    a = e;
    e = d;
    d = rol(c, 10);
    c = b;
    b = t;
    t = rol(ap + rmd_f(79 - j, bp, cp, dp) + x[kRp[j]] + kKp[j / 16], kSp[j]) + ep;
    ap = ep;
    ep = dp;
    dp = rol(cp, 10);
    cp = bp;
    bp = t;
  }
  uint32_t t = h[1] + c + dp;
  h[1] = h[2] + d + ep;
  h[2] = h[3] + e + ap;
  h[3] = h[4] + a + bp;
  h[4] = h[0] + b + cp;
  h[0] = t;
}

}  // namespace

Bytes sha256(const uint8_t *data, size_t size) {
  Bytes out(32);
  digest(md_sha256(), data, size, out.data());
  return out;
}
Bytes sha256(const Bytes &data) { return sha256(data.data(), data.size()); }
Bytes sha256(std::string_view text) { return sha256(reinterpret_cast<const uint8_t *>(text.data()), text.size()); }

Bytes sha256d(const uint8_t *data, size_t size) {
  Bytes out(32);
  digest(md_sha256(), data, size, out.data());
  digest(md_sha256(), out.data(), out.size(), out.data());
  return out;
}
Bytes sha256d(const Bytes &data) { return sha256d(data.data(), data.size()); }
Bytes sha256d(std::string_view text) {
  return sha256d(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

Bytes sha512(const Bytes &data) {
  Bytes out(64);
  digest(md_sha512(), data.data(), data.size(), out.data());
  return out;
}

Bytes ripemd160_portable(const uint8_t *data, size_t size) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  size_t full = size / 64;
  for (size_t i = 0; i < full; ++i) rmd_compress(h, data + 64 * i);
  // Tail: remaining bytes, 0x80, zeros, then the bit length little-endian.
  uint8_t tail[128] = {};
  const size_t rest = size - full * 64;
  if (rest) std::memcpy(tail, data + full * 64, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int k = 0; k < 8; ++k) tail[tail_len - 8 + k] = static_cast<uint8_t>(bits >> (8 * k));
  rmd_compress(h, tail);
  if (tail_len == 128) rmd_compress(h, tail + 64);
  Bytes out(20);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (8 * k));
  return out;
}

bool ripemd160_from_openssl() { return md_ripemd160() != nullptr; }

Bytes ripemd160(const uint8_t *data, size_t size) {
  if (!ripemd160_from_openssl()) return ripemd160_portable(data, size);
  Bytes out(20);
  digest(md_ripemd160(), data, size, out.data());
  return out;
}
Bytes ripemd160(const Bytes &data) { return ripemd160(data.data(), data.size()); }

Bytes hash_160(const Bytes &data) {
  Bytes s = sha256(data);
  return ripemd160(s);
}
Bytes hash_160(std::string_view text) {
  Bytes s = sha256(text);
  return ripemd160(s);
}

Bytes hmac_oneshot(const Bytes &key, const Bytes &msg, HashAlgo algo) {
  const EVP_MD *md = algo == HashAlgo::sha256 ? md_sha256() : md_sha512();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), msg.empty() ? &kEmpty : msg.data(),
            msg.size(), out.data(), &len))
    throw std::runtime_error("HMAC failed");
  out.resize(len);
  return out;
}

}  // namespace halvoren
