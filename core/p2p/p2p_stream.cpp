/*
 * Implements the reading and writing helpers shared by peer message records. Counts are checked
 * against limits and against the bytes left before allocation, fixed fields must have their exact
 * length, ports travel big-endian, and embedded transactions are kept as their received bytes.
 */
#include "core/p2p/p2p_stream.h"

#include <stdexcept>

#include "core/transactions/transaction.h"

namespace halvoren::p2p {

namespace {

// The transaction parser is protected in Transaction; a subclass may use it to find
// where an embedded transaction ends.
class EmbeddedTransaction : public Transaction {
 public:
  // The parse only moves the cursor past one whole transaction. The bytes between the start and
  // the new cursor become the returned Transaction.
  static Transaction take(BCDataStream &s) {
    size_t start = s.cursor();
    EmbeddedTransaction probe;
    probe.parse_network(s, false);
    // Keep the exact bytes; the parse above has validated them, so the lazy parse of
    // the returned object cannot fail.
    return Transaction(Bytes(s.data() + start, s.data() + s.cursor()));
  }
};

}  // namespace

Bytes read_fixed(BCDataStream &s, size_t n) { return s.read_bytes(n); }

// The limit is tested first so the protocol's own text wins. An item size of 0 is treated as 1,
// and dividing bytes_left avoids overflowing n times the size, e.g. 100 bytes with 32-byte items
// allow 3, so 4 throws.
size_t read_list_size(BCDataStream &s, size_t min_item_size, uint64_t limit, std::string_view limit_text) {
  uint64_t n = s.read_compact_size();
  if (n > limit) throw ZunoMsgError(std::string(limit_text));
  if (min_item_size == 0) min_item_size = 1;
  if (n > s.bytes_left() / min_item_size) throw SerializationError("attempt to read past end of buffer");
  return static_cast<size_t>(n);
}

// The length prefix is compared before any bytes are read, so a wrong length never consumes the
// payload.
Bytes read_sized_varbytes(BCDataStream &s, size_t n, std::string_view text) {
  uint64_t len = s.read_compact_size();
  if (len != n) throw ZunoMsgError(std::string(text));
  return s.read_bytes(n);
}

// The first byte is the high byte, e.g. 0x27 0x0F gives 9999.
uint16_t read_port(BCDataStream &s) {
  const uint8_t *p = s.read_span(2);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void write_port(BCDataStream &s, uint16_t port) {
  uint8_t be[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  s.write(be, 2);
}

void write_fixed(BCDataStream &s, const Bytes &b, size_t n, std::string_view what) {
  if (b.size() != n)
    throw SerializationError(std::string(what) + " must be " + std::to_string(n) + " bytes, got " +
                             std::to_string(b.size()));
  s.write(b);
}

void write_varbytes(BCDataStream &s, const Bytes &b) {
  s.write_compact_size_u(b.size());
  s.write(b);
}

void expect_end(const BCDataStream &s, std::string_view cls) {
  if (s.can_read_more()) throw SerializationError(std::string(cls) + ": extra junk at the end");
}

Transaction read_transaction(BCDataStream &s) { return EmbeddedTransaction::take(s); }

Bytes transaction_bytes(const Transaction &tx) { return tx.serialize_as_bytes(); }

// Decoding failures are rewrapped so callers need to catch only SerializationError.
Bytes hex_to_bytes(std::string_view hex) {
  try {
    return bfh(hex);
  } catch (const std::invalid_argument &e) {
    throw SerializationError(std::string("invalid hex: ") + e.what());
  }
}

// Only 32-byte values are treated as hashes and shown in display order; anything else is plain
// hex.
std::string disp(const Bytes &hash) { return hash.size() == 32 ? hash_encode(hash) : bh2u(hash); }

}  // namespace halvoren::p2p
