#include "core/network/target.h"

#include <algorithm>
#include <stdexcept>

namespace halvoren {

const uint256 MAX_TARGET = uint256(0xfffff) << 216;

namespace {

constexpr int64_t kNominalTimespan = DGW_PAST_BLOCKS * POW_TARGET_SPACING;  // 3600 s

// Bytes needed to write `v` (0 for zero).
int byte_length(const uint256 &v) { return v == 0 ? 0 : static_cast<int>(boost::multiprecision::msb(v)) / 8 + 1; }

}  // namespace

uint256 bits_to_target(uint32_t bits) {
  const uint32_t exponent = bits >> 24;
  if (exponent < 0x03 || exponent > 0x1e) throw InvalidBits("First part of bits should be in [0x03, 0x1e]");
  const uint32_t mantissa = bits & 0xffffff;
  if (mantissa < 0x8000 || mantissa > 0x7fffff) throw InvalidBits("Second part of bits should be in [0x8000, 0x7fffff]");
  return uint256(mantissa) << (8 * (exponent - 3));
}

uint32_t target_to_bits(const uint256 &target) {
  // The compact form keeps 31 bytes; a larger target would lose its top byte.
  int size = byte_length(target);
  if (size > 31) throw InvalidBits("target does not fit the compact form");
  size = std::max(size, 3);
  uint32_t mantissa = static_cast<uint32_t>(target >> (8 * (size - 3)));
  if (mantissa >= 0x800000) {
    // The top bit of the mantissa would read as a sign.
    mantissa >>= 8;
    ++size;
  }
  return static_cast<uint32_t>(size) << 24 | mantissa;
}

uint256 hash_to_number(std::string_view display_hex) {
  const auto internal = from_display_hex(display_hex);
  uint256 n = 0;
  for (int i = 31; i >= 0; --i) n = (n << 8) | internal[static_cast<size_t>(i)];
  return n;
}

std::string to_decimal(const uint256 &value) { return value.str(); }

uint256 from_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 78 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("not a 256-bit whole number: " + std::string(digits.substr(0, 100)));
  const boost::multiprecision::cpp_int wide{std::string(digits)};
  if (wide > boost::multiprecision::cpp_int(std::numeric_limits<uint256>::max())) throw std::invalid_argument("not a 256-bit whole number: " + std::string(digits));
  return static_cast<uint256>(wide);
}

uint256 work_from_target(const uint256 &target) {
  if (target == std::numeric_limits<uint256>::max()) throw std::invalid_argument("target too large for work");
  // ~T is 2^256 - T - 1 without leaving 256 bits.
  return (~target) / (target + 1) + 1;
}

uint256 dark_gravity_wave_target(int height, const HeaderLookup &lookup) {
  uint256 average = 0;
  uint32_t last_time = 0, first_time = 0;
  for (int n = 1; n <= DGW_PAST_BLOCKS; ++n) {
    const std::optional<BlockHeader> header = lookup(height - n);
    if (!header) throw MissingHeader(height - n);
    const uint256 target = bits_to_target(header->bits);
    if (n == 1) {
      average = target;
      last_time = header->timestamp;
    }
    average = (average * n + target) / (n + 1);
    first_time = header->timestamp;
  }
  // Timestamps are unsigned and need not increase: a later header may carry an earlier
  // time, so the span is taken as a signed value before clamping.
  int64_t actual = int64_t{last_time} - int64_t{first_time};
  actual = std::clamp<int64_t>(actual, kNominalTimespan / 3, kNominalTimespan * 3);
  const uint256 next = average * static_cast<uint64_t>(actual) / static_cast<uint64_t>(kNominalTimespan);
  if (next > MAX_TARGET) return MAX_TARGET;
  return bits_to_target(target_to_bits(next));
}

}  // namespace halvoren
