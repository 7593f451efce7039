#include "core/foundations/secure_random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace halvoren {

void random_fill(uint8_t *out, size_t n) {
  while (n > 0) {
    const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("random source failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n) random_fill(out.data(), n);
  return out;
}

uint64_t seed_or_random(const std::optional<uint64_t> &seed) {
  if (seed) return *seed;
  const Bytes b = random_bytes(8);
  uint64_t s = 0;
  for (uint8_t byte : b) s = s << 8 | byte;
  return s;
}

}  // namespace halvoren
