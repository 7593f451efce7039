#include "core/network/header.h"

#include <algorithm>
#include <stdexcept>

#include "core/foundations/pow_hash.h"

namespace halvoren {

const std::string NULL_HASH(64, '0');

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_le32(uint8_t *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// A record may carry no previous hash (the genesis header as some callers build it).
std::array<uint8_t, 32> hash_field(const std::string &display_hex) {
  if (display_hex.empty()) return {};
  return from_display_hex(display_hex);
}

}  // namespace

std::string to_display_hex(const std::array<uint8_t, 32> &internal) {
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    const uint8_t b = internal[31 - i];
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

std::array<uint8_t, 32> from_display_hex(std::string_view hex) {
  if (hex.size() != 64) throw std::invalid_argument("expected 64 hex characters, got " + std::to_string(hex.size()));
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex hash: " + std::string(hex));
    out[31 - i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

RawHeader serialize_header_raw(const BlockHeader &header) {
  RawHeader raw{};
  put_le32(raw.data(), header.version);
  const auto prev = hash_field(header.prev_block_hash);
  const auto merkle = from_display_hex(header.merkle_root);
  std::copy(prev.begin(), prev.end(), raw.begin() + 4);
  std::copy(merkle.begin(), merkle.end(), raw.begin() + 36);
  put_le32(raw.data() + 68, header.timestamp);
  put_le32(raw.data() + 72, header.bits);
  put_le32(raw.data() + 76, header.nonce);
  return raw;
}

std::string serialize_header(const BlockHeader &header) {
  const RawHeader raw = serialize_header_raw(header);
  return bh2u(raw.data(), raw.size());
}

BlockHeader deserialize_header(const uint8_t *raw, size_t size, int height) {
  if (size == 0) throw InvalidHeader("Invalid header: ");
  if (size != HEADER_SIZE) throw InvalidHeader("Invalid header length: " + std::to_string(size));
  BlockHeader h;
  h.version = get_le32(raw);
  std::array<uint8_t, 32> field{};
  std::copy(raw + 4, raw + 36, field.begin());
  h.prev_block_hash = to_display_hex(field);
  std::copy(raw + 36, raw + 68, field.begin());
  h.merkle_root = to_display_hex(field);
  h.timestamp = get_le32(raw + 68);
  h.bits = get_le32(raw + 72);
  h.nonce = get_le32(raw + 76);
  h.block_height = height;
  return h;
}

BlockHeader deserialize_header(const Bytes &raw, int height) { return deserialize_header(raw.data(), raw.size(), height); }

std::array<uint8_t, 32> pow_hash_raw(const uint8_t *raw) {
  const Bytes digest = PoWHash(Bytes(raw, raw + HEADER_SIZE));
  std::array<uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

std::string hash_raw_header_bytes(const uint8_t *raw) { return to_display_hex(pow_hash_raw(raw)); }

std::string hash_header(const std::optional<BlockHeader> &header) {
  if (!header) return NULL_HASH;
  const RawHeader raw = serialize_header_raw(*header);
  return hash_raw_header_bytes(raw.data());
}

std::string hash_raw_header(std::string_view hex) {
  Bytes raw;
  try {
    raw = bfh(hex);
  } catch (const std::invalid_argument &) {
    throw InvalidHeader("Invalid header: " + std::string(hex.substr(0, 200)));
  }
  if (raw.size() != HEADER_SIZE) deserialize_header(raw, 0);  // throws the length error
  return hash_raw_header_bytes(raw.data());
}

}  // namespace halvoren
