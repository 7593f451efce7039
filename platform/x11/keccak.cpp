// Keccak-512 with the original padding (0x01 ... 0x80), as used before SHA-3
// changed the domain byte.
#include "platform/x11/common.h"
#include "platform/x11/x11.h"

namespace halvoren::x11 {
namespace {
using namespace detail;

struct KeccakConstants {
  uint64_t rc[24];
  int rho[25];
};

// Round constants from the LFSR x^8 + x^6 + x^5 + x^4 + 1, rotation offsets
// from the (x, y) -> (y, 2x + 3y) walk.
constexpr KeccakConstants make_constants() {
  KeccakConstants k{};
  uint8_t lfsr = 1;
  for (int r = 0; r < 24; ++r) {
    uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) c |= 1ULL << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr << 1) ^ ((lfsr & 0x80) ? 0x71 : 0));
    }
    k.rc[r] = c;
  }
  k.rho[0] = 0;
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    k.rho[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return k;
}

constexpr KeccakConstants kK = make_constants();

// One round from a to e, output row by output row: the five lanes of row Y
// after rho and pi come from one lane of each input row, so only those five
// (and the column parities) are live at a time, and chi writes the row.
__attribute__((always_inline)) inline void round(const uint64_t a[25], uint64_t e[25], uint64_t rc) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y_out = 0; y_out < 5; ++y_out) {
    uint64_t b[5];
#pragma GCC unroll 5
    for (int x_out = 0; x_out < 5; ++x_out) {
      // B[x_out, y_out] = rot(A[x, y]) with x_out = y, y_out = 2 x + 3 y.
      const int y = x_out, x = (3 * (y_out + 15 - 3 * y)) % 5;
      b[x_out] = rotl64(a[x + 5 * y] ^ d[x], kK.rho[x + 5 * y]);
    }
#pragma GCC unroll 5
    for (int x_out = 0; x_out < 5; ++x_out)
      e[x_out + 5 * y_out] = b[x_out] ^ (~b[(x_out + 1) % 5] & b[(x_out + 2) % 5]);
  }
  e[0] ^= rc;
}

// Always inlined, so that each caller compiles it for its own target.
__attribute__((always_inline)) inline void permute_inline(uint64_t a[25]) {
  uint64_t e[25];
  for (int r = 0; r < 24; r += 2) {
    round(a, e, kK.rc[r]);
    round(e, a, kK.rc[r + 1]);
  }
}

void permute(uint64_t a[25]) { permute_inline(a); }

// BMI1 and BMI2: ANDN for the chi step, RORX for the rotations.
__attribute__((target("bmi,bmi2"))) void permute_bmi2(uint64_t a[25]) { permute_inline(a); }

constexpr size_t kRate = 72;

template <void (*Permute)(uint64_t *)>
void sponge(const unsigned char *in, size_t len, unsigned char out[64]) {
  uint64_t a[25] = {};
  size_t off = 0;
  for (; len - off >= kRate; off += kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) a[i] ^= load64le(in + off + 8 * i);
    Permute(a);
  }
  unsigned char block[kRate] = {};
  const size_t rest = len - off;
  copy_tail(block, in + off, rest);
  block[rest] ^= 0x01;
  block[kRate - 1] ^= 0x80;
  for (size_t i = 0; i < kRate / 8; ++i) a[i] ^= load64le(block + 8 * i);
  Permute(a);
  for (int i = 0; i < 8; ++i) store64le(out + 8 * i, a[i]);
}

}  // namespace

void keccak512_portable(const unsigned char *in, size_t len, unsigned char out[64]) { sponge<permute>(in, len, out); }

void keccak512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]) { sponge<permute_bmi2>(in, len, out); }

}  // namespace halvoren::x11
