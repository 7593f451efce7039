// A byte buffer with a read cursor: the reader and writer of every wire structure of
// transactions and their payloads. Every length read is checked against the bytes left
// before anything is allocated.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

// Parse failures of transactions and their parts.
class BadHeaderMagic : public SerializationError {
 public:
  using SerializationError::SerializationError;
};
class UnexpectedEndOfStream : public SerializationError {
 public:
  using SerializationError::SerializationError;
};
class PSBTInputConsistencyFailure : public SerializationError {
 public:
  using SerializationError::SerializationError;
};

class BCDataStream {
 public:
  BCDataStream() = default;
  explicit BCDataStream(Bytes bytes);
  // Reads `size` bytes that the caller keeps alive for the life of the stream.
  static BCDataStream view(const uint8_t *data, size_t size);

  void write(const Bytes &bytes) { write(bytes.data(), bytes.size()); }
  void write(const uint8_t *data, size_t size);
  // Negative sizes fail ("attempt to write size < 0").
  void write_compact_size(int64_t size);
  void write_compact_size_u(uint64_t size);
  void write_string(const std::string &text);  // compact size and bytes
  void write_boolean(bool v) { write_uint8(v ? 1 : 0); }
  void write_uint8(uint8_t v) { write(&v, 1); }
  void write_int16(int16_t v) { write_le(static_cast<uint64_t>(static_cast<uint16_t>(v)), 2); }
  void write_uint16(uint16_t v) { write_le(v, 2); }
  void write_int32(int32_t v) { write_le(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4); }
  void write_uint32(uint32_t v) { write_le(v, 4); }
  void write_int64(int64_t v) { write_le(static_cast<uint64_t>(v), 8); }
  void write_uint64(uint64_t v) { write_le(v, 8); }

  // All reads throw SerializationError("attempt to read past end of buffer") when the
  // buffer runs out, and "call write(bytes) before trying to deserialize" when nothing
  // was ever given.
  Bytes read_bytes(size_t n);
  const uint8_t *read_span(size_t n);  // pointer into the buffer, valid until the next write
  bool read_boolean();
  int8_t read_int8() { return static_cast<int8_t>(read_le(1)); }
  uint8_t read_uint8() { return static_cast<uint8_t>(read_le(1)); }
  int16_t read_int16() { return static_cast<int16_t>(read_le(2)); }
  uint16_t read_uint16() { return static_cast<uint16_t>(read_le(2)); }
  int32_t read_int32() { return static_cast<int32_t>(read_le(4)); }
  uint32_t read_uint32() { return static_cast<uint32_t>(read_le(4)); }
  int64_t read_int64() { return static_cast<int64_t>(read_le(8)); }
  uint64_t read_uint64() { return read_le(8); }
  uint64_t read_compact_size();
  // A compact size used as a count of items at least `min_item_size` bytes long: refused
  // when the items could not fit in the bytes left.
  size_t read_count(size_t min_item_size = 1);
  // Compact size followed by that many bytes.
  Bytes read_varbytes();
  std::string read_string();

  bool can_read_more() const { return cursor_ < size_; }
  size_t bytes_left() const { return size_ - cursor_; }
  size_t cursor() const { return cursor_; }
  // The whole buffer (written and given bytes).
  Bytes buffer() const { return Bytes(data_, data_ + size_); }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void write_le(uint64_t v, int n);
  uint64_t read_le(int n);
  void need(size_t n) const;
  void own();

  Bytes owned_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t cursor_ = 0;
  bool given_ = false;
};

}  // namespace halvoren
