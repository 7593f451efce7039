// Byte strings and the hexadecimal and little-endian conversions every serializer uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

using Bytes = std::vector<uint8_t>;

// Hexadecimal text (either case) to bytes. Throws std::invalid_argument on an odd
// length or a non-hex character.
Bytes bfh(std::string_view hex);
// Lowercase hexadecimal text.
std::string bh2u(const uint8_t *data, size_t size);
std::string bh2u(const Bytes &bytes);

// Hexadecimal text with its byte order reversed.
std::string rev_hex(std::string_view hex);

// Little-endian hex of `i` in `length` bytes, negative values in two's complement.
// Throws std::invalid_argument("cannot convert int {i} to hex ({length} bytes)") outside
// [-256^length / 2, 256^length).
std::string int_to_hex(int64_t i, int length = 1);

// Internal byte order to display hex (reversed) and back; transaction ids, block hashes.
std::string hash_encode(const Bytes &hash);
Bytes hash_decode(std::string_view hex);

// Minimal script-number encoding as hex: 0 is empty, sign in the top bit of the last byte.
std::string script_num_to_hex(int64_t i);

// Bitcoin compact size as hex; negative values throw std::invalid_argument.
std::string var_int(int64_t i);
// The same as bytes.
Bytes var_int_bytes(uint64_t i);

// Text as its UTF-8 bytes, and back (no validation; see is_valid_utf8).
Bytes to_bytes(std::string_view text);
std::string to_string(const Bytes &bytes);

// Text that parses as hexadecimal (even length, no spaces; empty counts) / and that
// also has exactly 64 characters.
bool is_hex_str(std::string_view text);
bool is_hash256_str(std::string_view text);

// Equality of two byte strings in time independent of their contents.
bool constant_time_compare(std::string_view a, std::string_view b);
bool constant_time_compare(const Bytes &a, const Bytes &b);

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Overwrites the contents with zeros in a way the optimiser keeps.
void wipe(Bytes &bytes);
void wipe(std::string &text);

// Concatenation helper for building serializations.
inline void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace halvoren
