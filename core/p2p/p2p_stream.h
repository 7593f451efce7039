// Reading and writing helpers shared by every peer message record, on top of
// BCDataStream. Peer bytes are hostile: every count is checked against a limit and
// against the bytes left before anything is allocated, and every short read fails with
// SerializationError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/transactions/bcdatastream.h"

namespace halvoren {

class Transaction;

// A peer message that breaks one of the protocol's limits (too many entries, a field
// of the wrong length). A SerializationError, so callers that drop a peer on any
// decoding failure need only one handler.
class ZunoMsgError : public SerializationError {
 public:
  using SerializationError::SerializationError;
};

namespace p2p {

// Exactly `n` bytes.
Bytes read_fixed(BCDataStream &s, size_t n);
// A 32-byte hash, kept in internal order.
inline Bytes read_hash(BCDataStream &s) { return read_fixed(s, 32); }
// A compact count of items, each at least `min_item_size` bytes long. Above `limit`:
// ZunoMsgError(limit_text), checked first so the protocol's text wins; more items than
// the bytes left could hold: SerializationError. Nothing is read past the count.
size_t read_list_size(BCDataStream &s, size_t min_item_size, uint64_t limit = UINT64_MAX,
                      std::string_view limit_text = {});
// Var bytes whose length must be exactly `n` (ZunoMsgError(text) otherwise, before the
// bytes are read).
Bytes read_sized_varbytes(BCDataStream &s, size_t n, std::string_view text);
// Ports travel big-endian.
uint16_t read_port(BCDataStream &s);
void write_port(BCDataStream &s, uint16_t port);
// Writes `b`, which must be `n` bytes long (SerializationError naming `what` otherwise).
void write_fixed(BCDataStream &s, const Bytes &b, size_t n, std::string_view what);
// Compact length and the bytes.
void write_varbytes(BCDataStream &s, const Bytes &b);
// "{cls}: extra junk at the end" when bytes are left.
void expect_end(const BCDataStream &s, std::string_view cls);

// One complete serialized transaction (with its special payload) at the cursor. Its
// bytes are kept exactly as received.
Transaction read_transaction(BCDataStream &s);
Bytes transaction_bytes(const Transaction &tx);

// Hex text to bytes; SerializationError on bad hex.
Bytes hex_to_bytes(std::string_view hex);
// Reads a whole record of type T from hex text: T::read(stream, true).
template <class T>
T read_from_hex(std::string_view hex) {
  Bytes raw = hex_to_bytes(hex);
  BCDataStream s = BCDataStream::view(raw.data(), raw.size());
  return T::read(s, true);
}

// Log-text pieces: display hex of a 32-byte hash (plain hex for anything else), and a
// list shown in full up to `shown` items, then "... (N more)".
std::string disp(const Bytes &hash);
template <class T, class Fn>
std::string list_text(const std::vector<T> &items, Fn fn, size_t shown = 8) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < shown; ++i) {
    if (i) out += ", ";
    out += fn(items[i]);
  }
  if (items.size() > shown) out += ", ... (" + std::to_string(items.size() - shown) + " more)";
  return out + "]";
}

}  // namespace p2p
}  // namespace halvoren
