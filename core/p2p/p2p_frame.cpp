/*
 * Builds outgoing frames and parses incoming ones. ZunoFrameReader keeps one buffer with a read
 * offset. next() scans past junk to the start string, parses the header and keeps it, then waits
 * until the whole payload is buffered before it returns the frame and clears the header. feed()
 * compacts the consumed bytes and appends the new ones.
 */
#include "core/p2p/p2p_frame.h"

#include <algorithm>
#include <cstring>

#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "core/foundations/hash.h"

namespace halvoren {

namespace {

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

StartString start_string(const NetworkParams &net) { return net.TESTNET ? TESTNET_START_STR : MAINNET_START_STR; }

FrameChecksum payload_checksum(const uint8_t *data, size_t size) {
  // An empty payload skips hashing and uses the fixed constant instead.
  if (size == 0) return EMPTY_PAYLOAD_CHECKSUM;
  Bytes h = sha256d(data, size);
  return {h[0], h[1], h[2], h[3]};
}

Bytes frame_message(const StartString &start, std::string_view cmd, const Bytes &payload) {
  if (cmd.size() > COMMAND_SIZE) throw SerializationError("command str to long");
  if (payload.size() > PAYLOAD_LIMIT) throw SerializationError("outgoing msg payload to large");
  // The buffer is zero-filled, so a command shorter than 12 bytes comes out padded. Layout: start
  // string at 0, command at 4, length at 16, checksum at 20, payload at 24.
  Bytes out(FRAME_HEADER_SIZE + payload.size(), 0);
  std::copy(start.begin(), start.end(), out.begin());
  std::memcpy(out.data() + 4, cmd.data(), cmd.size());
  put_le32(out.data() + 16, static_cast<uint32_t>(payload.size()));
  FrameChecksum sum = payload_checksum(payload);
  std::copy(sum.begin(), sum.end(), out.begin() + 20);
  std::copy(payload.begin(), payload.end(), out.begin() + FRAME_HEADER_SIZE);
  return out;
}

ZunoFrameHeader ZunoFrameHeader::parse(const uint8_t *p) {
  ZunoFrameHeader h;
  std::copy(p, p + 4, h.start.begin());
  const uint8_t *cmd = p + 4;
  size_t len = 0;
  while (len < COMMAND_SIZE && cmd[len] != 0) ++len;
  for (size_t i = 0; i < len; ++i)
    if (cmd[i] < 0x20 || cmd[i] > 0x7e) throw SerializationError("invalid msg command");
  for (size_t i = len; i < COMMAND_SIZE; ++i)
    if (cmd[i] != 0) throw SerializationError("invalid msg command");
  h.command.assign(reinterpret_cast<const char *>(cmd), len);
  h.length = get_le32(p + 16);
  // Refusing the length here means the reader never buffers toward an oversized payload.
  if (h.length > PAYLOAD_LIMIT) throw SerializationError("incoming msg payload to large");
  std::copy(p + 20, p + 24, h.checksum.begin());
  return h;
}

bool ZunoFrameHeader::checksum_matches(const uint8_t *payload, size_t size) const {
  return payload_checksum(payload, size) == checksum;
}

StartScan scan_for_start(const uint8_t *data, size_t size, const StartString &start) {
  StartScan r;
  if (size >= start.size()) {
    const uint8_t *end = data + size;
    const uint8_t *hit = std::search(data, end, start.begin(), start.end());
    if (hit != end) {
      r.found = static_cast<size_t>(hit - data);
      r.discard = *r.found;
      return r;
    }
  }
  // With a four-byte start string, 10 bytes with no match discard 7 and keep 3; three bytes or
  // fewer discard nothing.
  r.discard = size > start.size() - 1 ? size - (start.size() - 1) : 0;
  return r;
}

void ZunoFrameReader::feed(const uint8_t *data, size_t size) {
  compact();
  buf_.insert(buf_.end(), data, data + size);
}

void ZunoFrameReader::compact() {
  if (pos_ == 0) return;
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  } else {
    return;
  }
  pos_ = 0;
}

std::optional<ZunoFrame> ZunoFrameReader::next() {
  if (!header_) {
    StartScan scan = scan_for_start(buf_.data() + pos_, buf_.size() - pos_, start_);
    pos_ += scan.discard;
    junk_ += scan.discard;
    // When the start string is found but the header is incomplete, pos_ now sits on that start
    // string. The next call finds it at offset 0 and discards nothing more, so junk_ is not
    // counted twice.
    if (!scan.found || buf_.size() - pos_ < FRAME_HEADER_SIZE) {
      compact();
      return std::nullopt;
    }
    header_ = ZunoFrameHeader::parse(buf_.data() + pos_);
    pos_ += FRAME_HEADER_SIZE;
  }
  // The parsed header is kept across calls, so a payload that arrives in pieces is not scanned
  // again.
  if (buf_.size() - pos_ < header_->length) return std::nullopt;
  ZunoFrame f;
  f.cmd = std::move(header_->command);
  const uint8_t *p = buf_.data() + pos_;
  f.payload.assign(p, p + header_->length);
  f.checksum_ok = header_->checksum_matches(p, header_->length);
  f.junk_before = junk_;
  pos_ += header_->length;
  junk_ = 0;
  header_.reset();
  return f;
}

}  // namespace halvoren
