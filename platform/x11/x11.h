// X11 proof-of-work hash: eleven 512-bit hash functions chained, each fed the
// 64-byte output of the one before; the result is the first 32 bytes of the last.
//
// Internal interface of the x11hash library. Every function has a portable
// implementation and possibly faster ones that need CPU features; the fastest
// usable one is picked once at run time. Tests and benchmarks can restrict the
// choice to a feature set to exercise each path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvoren::x11 {

// 64-byte digest of `len` bytes at `in`.
using Hash512 = void (*)(const unsigned char *in, size_t len, unsigned char out[64]);

// CPU features a fast path may need.
enum Feature : unsigned {
  kSse2 = 1u << 0,
  kSsse3 = 1u << 1,
  kSse41 = 1u << 2,
  kAvx2 = 1u << 3,
  kAesNi = 1u << 4,
  kAvx512 = 1u << 5,  // AVX-512 F and VL (on 128/256-bit registers)
  kAvx512Vbmi = 1u << 6,  // AVX-512 BW and VBMI (byte shuffles across 512 bits)
  kVaes = 1u << 7,        // AES instructions on 256/512-bit registers
  kGfni = 1u << 8,        // GF(2^8) multiplications and affine maps
  kBmi2 = 1u << 9,        // BMI1 and BMI2 (ANDN, RORX)
  kAllFeatures = (1u << 10) - 1,
};

// Features this CPU has (detected once).
unsigned cpu_features();

enum class Func : int {
  Blake,
  Bmw,
  Groestl,
  Skein,
  Jh,
  Keccak,
  Luffa,
  CubeHash,
  Shavite,
  Simd,
  Echo,
};
inline constexpr int kFuncCount = 11;
const char *func_name(Func f);

struct Variant {
  const char *name;  // "portable", "aesni", "sse2", ...
  unsigned needs;    // Feature bits required
  Hash512 fn;
};

// Every implementation of `f` built into the library, the portable one first.
std::span<const Variant> variants(Func f);

// The implementation of `f` used when only the features in `allowed` may be
// used (also limited to what this CPU has): the last variant that fits.
Hash512 select(Func f, unsigned allowed);

// X11 using only implementations within `allowed` (0: portable only).
void x11_hash_with(unsigned allowed, const unsigned char *in, size_t len, unsigned char out[32]);

// X11 with the fastest implementations this CPU supports.
void x11_hash_any(const unsigned char *in, size_t len, unsigned char out[32]);

// Portable implementations, always available.
void blake512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void bmw512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void groestl512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void skein512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void jh512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void keccak512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void luffa512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void cubehash512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void shavite512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void simd512_portable(const unsigned char *in, size_t len, unsigned char out[64]);
void echo512_portable(const unsigned char *in, size_t len, unsigned char out[64]);

}  // namespace halvoren::x11

// Exported with C linkage from libx11hash.so: X11 of an 80-byte block header,
// 32 bytes written to `output`.
extern "C" void x11_hash(const unsigned char *input, unsigned char *output);
