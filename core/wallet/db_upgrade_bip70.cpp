/*
 * Decodes the stored payment-request bytes kept by old wallet files, reading only what an upgrade
 * needs: outputs, time, expiry and memo. ProtoReader is a bounds-checked cursor over protobuf wire
 * format. read_stored_payment_request finds the serialized details, read_details walks them and
 * read_output reads each output. Any malformed tag, overlong varint, length beyond the buffer,
 * value above int64 or missing required field makes the whole read return nullopt instead of
 * throwing.
 */
#include "core/wallet/db_upgrade_bip70.h"

#include <limits>

#include "core/foundations/hash.h"

namespace halvoren {

namespace {

// Amounts and times end up as int64, so larger uint64 values are refused.
constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// One protobuf message: fields in wire order, every length checked against what is left.
class ProtoReader {
 public:
  ProtoReader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  bool at_end() const { return p_ == end_; }

  // The next field's number and wire type; false at a malformed tag.
  bool next(uint32_t &field, uint32_t &wire_type) {
    uint64_t tag;
    // The tag byte 0x22 gives field 4 with wire type 2; a field number of 0 or a tag wider than 32
    // bits is refused.
    if (!varint(tag) || tag >> 32 || (tag >> 3) == 0) return false;
    field = static_cast<uint32_t>(tag >> 3);
    wire_type = static_cast<uint32_t>(tag & 7);
    return true;
  }

  bool varint(uint64_t &out) {
    out = 0;
    // Each byte adds 7 bits, low group first: 0xAC 0x02 gives 44 + 2 * 128 = 300.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;  // more than 10 bytes
  }

  bool bytes(const uint8_t *&data, size_t &size) {
    uint64_t n;
    // The length must fit in the bytes that remain, so a length running past the end fails instead
    // of being read.
    if (!varint(n) || n > static_cast<uint64_t>(end_ - p_)) return false;
    data = p_;
    size = static_cast<size_t>(n);
    p_ += size;
    return true;
  }

  // Skips a field of another number; groups (wire types 3 and 4) are refused.
  bool skip(uint32_t wire_type) {
    uint64_t ignored;
    const uint8_t *d;
    size_t n;
    switch (wire_type) {
      case 0: return varint(ignored);
      case 1: return advance(8);
      case 2: return bytes(d, n);
      case 5: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }
  const uint8_t *p_;
  const uint8_t *end_;
};

// Output: 1 amount (uint64, default 0), 2 script (bytes, required).
std::optional<TxOutput> read_output(const uint8_t *data, size_t size) {
  ProtoReader r(data, size);
  uint64_t amount = 0;
  std::optional<Bytes> script;
  while (!r.at_end()) {
    uint32_t field, wt;
    if (!r.next(field, wt)) return std::nullopt;
    if (field == 1 && wt == 0) {
      if (!r.varint(amount)) return std::nullopt;
    } else if (field == 2 && wt == 2) {
      const uint8_t *d;
      size_t n;
      if (!r.bytes(d, n)) return std::nullopt;
      script = Bytes(d, d + n);
    } else if (!r.skip(wt)) {
      return std::nullopt;
    }
  }
  // A missing script fails, while a missing amount stays 0.
  if (!script || amount > kMaxInt64) return std::nullopt;
  return TxOutput(std::move(*script), static_cast<int64_t>(amount));
}

// PaymentDetails: 2 outputs (repeated), 3 time (required), 4 expires, 5 memo.
bool read_details(const uint8_t *data, size_t size, StoredPaymentRequest &out) {
  ProtoReader r(data, size);
  bool has_time = false;
  while (!r.at_end()) {
    uint32_t field, wt;
    if (!r.next(field, wt)) return false;
    const uint8_t *d;
    size_t n;
    uint64_t v;
    if (field == 2 && wt == 2) {
      if (!r.bytes(d, n)) return false;
      auto output = read_output(d, n);
      if (!output) return false;
      out.outputs.push_back(std::move(*output));
    } else if ((field == 3 || field == 4) && wt == 0) {
      // If the field repeats, the later value replaces the earlier one.
      if (!r.varint(v) || v > kMaxInt64) return false;
      (field == 3 ? out.time : out.expires) = static_cast<int64_t>(v);
      has_time |= field == 3;
    } else if (field == 5 && wt == 2) {
      if (!r.bytes(d, n)) return false;
      // A later memo replaces an earlier one, and text that is not valid UTF-8 fails the whole
      // read.
      out.memo.assign(reinterpret_cast<const char *>(d), n);
      if (!is_valid_utf8(out.memo)) return false;
    } else if (!r.skip(wt)) {
      return false;
    }
  }
  // Details without a time are refused even when outputs were read.
  return has_time;
}

}  // namespace

std::optional<StoredPaymentRequest> read_stored_payment_request(const Bytes &raw) {
  // PaymentRequest: 4 serialized_payment_details (bytes, required); the rest is the
  // signature envelope, which an upgrade does not need.
  ProtoReader r(raw.data(), raw.size());
  const uint8_t *details = nullptr;
  size_t details_size = 0;
  bool has_details = false;
  while (!r.at_end()) {
    uint32_t field, wt;
    if (!r.next(field, wt)) return std::nullopt;
    if (field == 4 && wt == 2) {
      // If field 4 appears more than once, the last one is used.
      if (!r.bytes(details, details_size)) return std::nullopt;
      has_details = true;
    } else if (!r.skip(wt)) {
      return std::nullopt;
    }
  }
  StoredPaymentRequest out;
  if (!has_details || !read_details(details, details_size, out)) return std::nullopt;
  // The id is built by bh2u from the first 16 bytes of the SHA-256 of the whole raw message,
  // envelope included.
  Bytes digest = sha256(raw);
  out.id = bh2u(digest.data(), 16);
  return out;
}

}  // namespace halvoren
