// Proof-of-work targets: the compact "bits" form, the Dark Gravity Wave (version 3)
// difficulty rule and the work a target stands for. The only header of the program
// that pulls in Boost.Multiprecision.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/foundations/errors.h"
#include "core/network/header.h"

namespace halvoren {

using uint256 = boost::multiprecision::uint256_t;

// 0xfffff * 2^216, compact 0x1e0fffff: the easiest allowed target.
extern const uint256 MAX_TARGET;
inline constexpr int64_t POW_TARGET_SPACING = 150;
inline constexpr int POW_DGW3_HEIGHT = 68589;
inline constexpr int DGW_PAST_BLOCKS = 24;

// Compact bits outside the accepted ranges.
class InvalidBits : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// Throws InvalidBits "First part of bits should be in [0x03, 0x1e]" or "Second part of
// bits should be in [0x8000, 0x7fffff]".
uint256 bits_to_target(uint32_t bits);
// Throws InvalidBits for a target of 2^248 or more, which has no compact form here.
uint32_t target_to_bits(const uint256 &target);

// A 32-byte hash given as display hex, read as a big-endian number.
uint256 hash_to_number(std::string_view display_hex);
// Decimal digits, and back (std::invalid_argument unless 1..78 digits that fit 256 bits).
std::string to_decimal(const uint256 &value);
uint256 from_decimal(std::string_view digits);

// Expected number of hashes to meet `target` (< 2^256 - 1): (2^256 - T - 1) / (T + 1) + 1.
uint256 work_from_target(const uint256 &target);

// Header at a height, or nothing when it is not available.
using HeaderLookup = std::function<std::optional<BlockHeader>(int height)>;

// Dark Gravity Wave v3 target for the header at `height`, from the 24 headers below it.
// Throws MissingHeader for the first one `lookup` cannot supply.
uint256 dark_gravity_wave_target(int height, const HeaderLookup &lookup);

}  // namespace halvoren
