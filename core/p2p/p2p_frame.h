// The 24-byte frame around every peer message: start string of the chain, command
// (ASCII, zero-padded to 12 bytes), payload length (LE 32) and checksum (first four
// bytes of the payload's double SHA-256), then the payload. Also the incremental
// reader that cuts frames out of a byte stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"

namespace halvoren {

struct NetworkParams;

using StartString = std::array<uint8_t, 4>;
using FrameChecksum = std::array<uint8_t, 4>;

inline constexpr StartString MAINNET_START_STR = {0xbf, 0x0c, 0x6b, 0xbd};
inline constexpr StartString TESTNET_START_STR = {0xce, 0xe2, 0xca, 0xff};  // also regtest
inline constexpr FrameChecksum EMPTY_PAYLOAD_CHECKSUM = {0x5d, 0xf6, 0xe0, 0xe2};
inline constexpr size_t FRAME_HEADER_SIZE = 24;
inline constexpr size_t COMMAND_SIZE = 12;
inline constexpr uint32_t PAYLOAD_LIMIT = 33554432;  // 32 MiB

// The start string of a chain: the test network's for testnet and regtest.
StartString start_string(const NetworkParams &net);

FrameChecksum payload_checksum(const uint8_t *data, size_t size);
inline FrameChecksum payload_checksum(const Bytes &payload) { return payload_checksum(payload.data(), payload.size()); }

// A whole frame. A command longer than 12 characters ("command str to long") or a
// payload above PAYLOAD_LIMIT is refused with SerializationError.
Bytes frame_message(const StartString &start, std::string_view cmd, const Bytes &payload);

struct ZunoFrameHeader {
  StartString start{};
  std::string command;  // zero padding stripped, as sent (not lower-cased)
  uint32_t length = 0;
  FrameChecksum checksum{};

  // From the first FRAME_HEADER_SIZE bytes at `p`. SerializationError when the command
  // is not printable ASCII followed only by zero bytes, or when the length is above
  // PAYLOAD_LIMIT ("incoming msg payload to large"); both are checked before any payload
  // is read.
  static ZunoFrameHeader parse(const uint8_t *p);
  bool checksum_matches(const uint8_t *payload, size_t size) const;
};

// Where a start string lies in a buffer. When it is not there, everything but the last
// three bytes can go: a start string split across two reads is then found once the next
// bytes arrive.
struct StartScan {
  std::optional<size_t> found;  // offset of the start string
  size_t discard = 0;           // bytes before it, or the bytes that can be dropped
};
StartScan scan_for_start(const uint8_t *data, size_t size, const StartString &start);

struct ZunoFrame {
  std::string cmd;             // as in the header
  Bytes payload;
  bool checksum_ok = false;    // a bad checksum is reported; the payload is consumed anyway
  size_t junk_before = 0;      // bytes skipped before this frame's start string
};

// Cuts frames out of bytes fed in any pieces. Memory stays bounded: junk is dropped as
// it is scanned (three bytes kept), and a payload is only waited for once its header
// has passed the length limit.
class ZunoFrameReader {
 public:
  explicit ZunoFrameReader(const StartString &start) : start_(start) {}

  void feed(const uint8_t *data, size_t size);
  void feed(const Bytes &bytes) { feed(bytes.data(), bytes.size()); }
  // The next whole frame, or nothing until more bytes arrive. A bad header throws
  // SerializationError; the reader is then unusable (the peer is dropped).
  std::optional<ZunoFrame> next();

  // Bytes held while waiting for the rest of a frame.
  size_t buffered() const { return buf_.size() - pos_; }
  // Junk skipped since the last frame (the peer gives up after too much).
  size_t junk_pending() const { return junk_; }

 private:
  void compact();

  StartString start_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t junk_ = 0;
  std::optional<ZunoFrameHeader> header_;
};

}  // namespace halvoren
