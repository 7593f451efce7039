// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/foundations/bytes.h"

namespace halvoren {

// `n` random bytes; throws std::runtime_error when the source fails.
Bytes random_bytes(size_t n);
void random_fill(uint8_t *out, size_t n);
// `seed` when given (tests repeat their random choices with it), else a random one.
uint64_t seed_or_random(const std::optional<uint64_t> &seed);

}  // namespace halvoren
