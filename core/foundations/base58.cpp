#include "core/foundations/base58.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/foundations/hash.h"

namespace halvoren {

namespace {

std::string_view alphabet_for(int base) {
  if (base == 58) return BASE58_ALPHABET;
  if (base == 43) return BASE43_ALPHABET;
  throw std::invalid_argument("not supported base: " + std::to_string(base));
}

std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
}

}  // namespace

std::string base_encode(const Bytes &bytes, int base) {
  const std::string_view alphabet = alphabet_for(base);
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Digits little-endian in base `base`; log(256)/log(43) < 1.48.
  std::vector<uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 148 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    for (auto &d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % static_cast<uint32_t>(base));
      carry /= static_cast<uint32_t>(base);
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % static_cast<uint32_t>(base)));
      carry /= static_cast<uint32_t>(base);
    }
  }
  std::string out(zeros, alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alphabet[*it];
  return out;
}

Bytes base_decode(std::string_view text, int base) {
  const std::string_view alphabet = alphabet_for(base);
  if (text.size() > BASE_DECODE_MAX_CHARS)
    throw BaseDecodeError("text too long for base " + std::to_string(base) + ": " + std::to_string(text.size()) +
                          " characters");
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
  // Bytes little-endian; each character adds under 5.46 bits.
  std::vector<uint8_t> num;
  num.reserve((text.size() - zeros) * 733 / 1000 + 1);
  for (size_t i = zeros; i < text.size(); ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) throw BaseDecodeError("Forbidden character " + printable(text[i]) + " for base " + std::to_string(base));
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto &b : num) {
      carry += uint32_t{b} * static_cast<uint32_t>(base);
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      num.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), num.rbegin(), num.rend());
  return out;
}

std::optional<Bytes> base_decode(std::string_view text, int base, size_t length) {
  Bytes out = base_decode(text, base);
  if (out.size() != length) return std::nullopt;
  return out;
}

std::string EncodeBase58Check(const Bytes &payload) {
  Bytes data = payload;
  const Bytes check = sha256d(payload);
  data.insert(data.end(), check.begin(), check.begin() + 4);
  return base_encode(data, 58);
}

Bytes DecodeBase58Check(std::string_view text) {
  Bytes raw = base_decode(text, 58);
  const size_t split = raw.size() >= 4 ? raw.size() - 4 : 0;
  Bytes payload(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(split));
  const Bytes found(raw.begin() + static_cast<std::ptrdiff_t>(split), raw.end());
  Bytes calculated = sha256d(payload);
  calculated.resize(4);
  if (found != calculated)
    throw InvalidChecksum("calculated " + bh2u(calculated) + ", found " + bh2u(found));
  return payload;
}

}  // namespace halvoren
