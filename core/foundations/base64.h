// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"

namespace halvoren {

std::string base64_encode(const uint8_t *data, size_t size);
std::string base64_encode(const Bytes &bytes);

// Strict decoding: length a multiple of 4, padding only at the end, no whitespace, and
// no stray bits in the last group. Absent on anything else.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace halvoren
