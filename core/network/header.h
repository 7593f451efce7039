// Block headers: the 80-byte wire form, the in-memory record and the block hash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

inline constexpr int HEADER_SIZE = 80;

using RawHeader = std::array<uint8_t, HEADER_SIZE>;

// Malformed serialized header.
class InvalidHeader : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// A header needed for a hash or a difficulty computation is not stored. Callers fetch
// the chunk holding `height` and retry.
class MissingHeader : public HalvorenError {
 public:
  explicit MissingHeader(int height) : HalvorenError(std::to_string(height)), height_(height) {}
  int height() const { return height_; }

 private:
  int height_;
};

struct BlockHeader {
  uint32_t version = 0;
  std::string prev_block_hash;  // display hex; empty counts as 64 zeros
  std::string merkle_root;      // display hex
  uint32_t timestamp = 0;
  uint32_t bits = 0;
  uint32_t nonce = 0;
  int block_height = 0;  // set by whoever deserialises it, never stored

  bool operator==(const BlockHeader &) const = default;
};

// 64 zeros: the hash of "no header" (height -1).
extern const std::string NULL_HASH;

RawHeader serialize_header_raw(const BlockHeader &header);
// 160 lowercase hex characters.
std::string serialize_header(const BlockHeader &header);

// InvalidHeader "Invalid header: {}" for empty input, "Invalid header length: {}" for
// any length other than 80.
BlockHeader deserialize_header(const uint8_t *raw, size_t size, int height);
BlockHeader deserialize_header(const Bytes &raw, int height);

// X11 of the 80 bytes in internal order.
std::array<uint8_t, 32> pow_hash_raw(const uint8_t *raw);
// Block hash as display hex; a missing header hashes to NULL_HASH.
std::string hash_raw_header_bytes(const uint8_t *raw);
std::string hash_header(const std::optional<BlockHeader> &header);
// Hash of a serialized header given as hex (InvalidHeader when it is not 80 bytes).
std::string hash_raw_header(std::string_view hex);

// Display hex of a 32-byte hash given in internal order, and the reverse. from_display_hex
// throws std::invalid_argument unless the text is 64 hex characters.
std::string to_display_hex(const std::array<uint8_t, 32> &internal);
std::array<uint8_t, 32> from_display_hex(std::string_view hex);

}  // namespace halvoren
