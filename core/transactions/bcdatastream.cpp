#include "core/transactions/bcdatastream.h"

namespace halvoren {

BCDataStream::BCDataStream(Bytes bytes) : owned_(std::move(bytes)), given_(true) {
  data_ = owned_.data();
  size_ = owned_.size();
}

BCDataStream BCDataStream::view(const uint8_t *data, size_t size) {
  BCDataStream s;
  s.data_ = data;
  s.size_ = size;
  s.given_ = true;
  return s;
}

void BCDataStream::own() {
  if (data_ != owned_.data() || size_ != owned_.size()) {
    Bytes copy(data_, data_ + size_);
    owned_.swap(copy);
  }
}

void BCDataStream::write(const uint8_t *data, size_t size) {
  own();
  owned_.insert(owned_.end(), data, data + size);
  data_ = owned_.data();
  size_ = owned_.size();
  given_ = true;
}

void BCDataStream::write_le(uint64_t v, int n) {
  uint8_t buf[8];
  for (int i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
  write(buf, static_cast<size_t>(n));
}

void BCDataStream::write_compact_size(int64_t size) {
  if (size < 0) throw SerializationError("attempt to write size < 0");
  write_compact_size_u(static_cast<uint64_t>(size));
}

void BCDataStream::write_compact_size_u(uint64_t size) {
  if (size < 253) {
    write_uint8(static_cast<uint8_t>(size));
  } else if (size < 0x10000) {
    write_uint8(253);
    write_uint16(static_cast<uint16_t>(size));
  } else if (size < 0x100000000ULL) {
    write_uint8(254);
    write_uint32(static_cast<uint32_t>(size));
  } else {
    write_uint8(255);
    write_uint64(size);
  }
}

void BCDataStream::write_string(const std::string &text) {
  write_compact_size_u(text.size());
  write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void BCDataStream::need(size_t n) const {
  if (!given_) throw SerializationError("call write(bytes) before trying to deserialize");
  if (n > size_ - cursor_) throw SerializationError("attempt to read past end of buffer");
}

const uint8_t *BCDataStream::read_span(size_t n) {
  need(n);
  const uint8_t *p = data_ + cursor_;
  cursor_ += n;
  return p;
}

Bytes BCDataStream::read_bytes(size_t n) {
  const uint8_t *p = read_span(n);
  return Bytes(p, p + n);
}

bool BCDataStream::read_boolean() { return read_uint8() != 0; }

uint64_t BCDataStream::read_le(int n) {
  const uint8_t *p = read_span(static_cast<size_t>(n));
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t BCDataStream::read_compact_size() {
  uint8_t size = read_uint8();
  if (size == 253) return read_uint16();
  if (size == 254) return read_uint32();
  if (size == 255) return read_uint64();
  return size;
}

size_t BCDataStream::read_count(size_t min_item_size) {
  uint64_t n = read_compact_size();
  if (min_item_size == 0) min_item_size = 1;
  if (n > bytes_left() / min_item_size) throw SerializationError("attempt to read past end of buffer");
  return static_cast<size_t>(n);
}

Bytes BCDataStream::read_varbytes() {
  size_t n = read_count(1);
  return read_bytes(n);
}

std::string BCDataStream::read_string() {
  size_t n = read_count(1);
  const uint8_t *p = read_span(n);
  return std::string(reinterpret_cast<const char *>(p), n);
}

}  // namespace halvoren
