#include "core/foundations/bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace halvoren {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Bytes bfh(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("non-hexadecimal number found in fromhex() arg: odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " +
                                  std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string bh2u(const uint8_t *data, size_t size) {
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

std::string bh2u(const Bytes &bytes) { return bh2u(bytes.data(), bytes.size()); }

std::string rev_hex(std::string_view hex) {
  Bytes b = bfh(hex);
  std::reverse(b.begin(), b.end());
  return bh2u(b);
}

std::string int_to_hex(int64_t i, int length) {
  if (length < 1) throw std::invalid_argument("cannot convert int " + std::to_string(i) + " to hex (" +
                                              std::to_string(length) + " bytes)");
  if (length < 8) {
    // Exact bounds fit in 64 bits below 8 bytes; from 8 bytes on every int64 fits.
    const int64_t range = int64_t{1} << (8 * length);
    if (i < -range / 2 || i >= range)
      throw std::invalid_argument("cannot convert int " + std::to_string(i) + " to hex (" +
                                  std::to_string(length) + " bytes)");
  }
  Bytes out(static_cast<size_t>(length), i < 0 ? 0xff : 0x00);
  uint64_t u = static_cast<uint64_t>(i);
  for (int k = 0; k < length && k < 8; ++k) out[k] = static_cast<uint8_t>(u >> (8 * k));
  return bh2u(out);
}

std::string hash_encode(const Bytes &hash) {
  Bytes r(hash.rbegin(), hash.rend());
  return bh2u(r);
}

Bytes hash_decode(std::string_view hex) {
  Bytes b = bfh(hex);
  std::reverse(b.begin(), b.end());
  return b;
}

std::string script_num_to_hex(int64_t i) {
  if (i == 0) return "";
  const bool neg = i < 0;
  // Magnitude as unsigned so INT64_MIN does not overflow.
  uint64_t abs = neg ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  Bytes out;
  while (abs) {
    out.push_back(static_cast<uint8_t>(abs & 0xff));
    abs >>= 8;
  }
  if (out.back() & 0x80)
    out.push_back(neg ? 0x80 : 0x00);
  else if (neg)
    out.back() |= 0x80;
  return bh2u(out);
}

Bytes var_int_bytes(uint64_t i) {
  Bytes out;
  int width;
  if (i < 0xfd) {
    return Bytes{static_cast<uint8_t>(i)};
  } else if (i <= 0xffff) {
    out.push_back(0xfd);
    width = 2;
  } else if (i <= 0xffffffffULL) {
    out.push_back(0xfe);
    width = 4;
  } else {
    out.push_back(0xff);
    width = 8;
  }
  for (int k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(i >> (8 * k)));
  return out;
}

std::string var_int(int64_t i) {
  if (i < 0) throw std::invalid_argument("var_int: negative value " + std::to_string(i));
  return bh2u(var_int_bytes(static_cast<uint64_t>(i)));
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_string(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

bool is_hex_str(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

bool is_hash256_str(std::string_view text) { return text.size() == 64 && is_hex_str(text); }

bool constant_time_compare(std::string_view a, std::string_view b) {
  // The lengths are not secret; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_compare(const Bytes &a, const Bytes &b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_valid_utf8(std::string_view text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

void wipe(Bytes &bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string &text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace halvoren
