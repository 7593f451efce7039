// The X11 chain and the choice of implementation for each stage.
#include "platform/x11/x11.h"

#include <cstring>

#include "platform/x11/fast.h"

namespace halvoren::x11 {
namespace {

// Fastest last: select() takes the last variant that fits.
constexpr Variant kBlake[] = {
    {"portable", 0, blake512_portable},
    {"avx2", kAvx2, blake512_avx2},
    {"avx512", kAvx2 | kAvx512, blake512_avx512},
};
constexpr Variant kBmw[] = {
    {"portable", 0, bmw512_portable},
    {"bmi2", kBmi2, bmw512_bmi2},
};
constexpr Variant kGroestl[] = {
    {"portable", 0, groestl512_portable},
    {"aesni", kAesNi | kSsse3, groestl512_aesni},
    {"vaes", kAvx2 | kAvx512 | kAvx512Vbmi | kVaes | kGfni | kAesNi, groestl512_vaes},
};
constexpr Variant kSkein[] = {
    {"portable", 0, skein512_portable},
    {"bmi2", kBmi2, skein512_bmi2},
};
constexpr Variant kJh[] = {
    {"portable", 0, jh512_portable},
    {"sse2", kSse2, jh512_sse2},
    {"avx512", kAvx2 | kAvx512, jh512_avx512},
};
constexpr Variant kKeccak[] = {
    {"portable", 0, keccak512_portable},
    {"bmi2", kBmi2, keccak512_bmi2},
};
constexpr Variant kLuffa[] = {
    {"portable", 0, luffa512_portable},
    {"avx2", kAvx2, luffa512_avx2},
    {"avx512", kAvx2 | kAvx512, luffa512_avx512},
};
constexpr Variant kCubeHash[] = {
    {"portable", 0, cubehash512_portable},
    {"sse2", kSse2, cubehash512_sse2},
    {"avx2", kAvx2, cubehash512_avx2},
    {"avx512", kAvx2 | kAvx512, cubehash512_avx512},
    {"zmm", kAvx2 | kAvx512 | kGfni, cubehash512_zmm},
};
constexpr Variant kShavite[] = {
    {"portable", 0, shavite512_portable},
    {"aesni", kAesNi | kSsse3, shavite512_aesni},
};
constexpr Variant kSimd[] = {
    {"portable", 0, simd512_portable},
    {"avx2", kAvx2, simd512_avx2},
    {"avx512", kAvx2 | kAvx512, simd512_avx512},
};
constexpr Variant kEcho[] = {
    {"portable", 0, echo512_portable},
    {"aesni", kAesNi, echo512_aesni},
    {"vaes", kAvx2 | kAvx512 | kVaes | kGfni | kAesNi, echo512_vaes},
};

// Holds one hash function per stage, indexed by Func value in chain order.
struct Chain {
  Hash512 fn[kFuncCount];
};

Chain make_chain(unsigned allowed) {
  Chain c{};
  // Every table shown starts with a portable entry that needs no features, so each of them yields
  // a function.
  for (int i = 0; i < kFuncCount; ++i) c.fn[i] = select(static_cast<Func>(i), allowed);
  return c;
}

// Stage 0 hashes the caller's input into a, and the loop then alternates a to b and b to a. This
// leaves the last stage's output in a only when kFuncCount is odd. The result is the first 32
// bytes of that 64-byte hash.
void run_chain(const Chain &c, const unsigned char *in, size_t len, unsigned char out[32]) {
  unsigned char a[64], b[64];
  c.fn[0](in, len, a);
  for (int i = 1; i < kFuncCount; i += 2) {
    c.fn[i](a, 64, b);
    c.fn[i + 1](b, 64, a);
  }
  std::memcpy(out, a, 32);
}

}  // namespace

unsigned cpu_features() {
  // Probed once. Off x86 no flag is set, so select keeps only variants that need nothing. kAvx512
  // stands for F and VL together, kAvx512Vbmi for BW and VBMI, and kBmi2 for BMI1 and BMI2.
  static const unsigned features = [] {
    unsigned f = 0;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse2")) f |= kSse2;
    if (__builtin_cpu_supports("ssse3")) f |= kSsse3;
    if (__builtin_cpu_supports("sse4.1")) f |= kSse41;
    if (__builtin_cpu_supports("avx2")) f |= kAvx2;
    if (__builtin_cpu_supports("aes")) f |= kAesNi;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) f |= kAvx512;
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi")) f |= kAvx512Vbmi;
    if (__builtin_cpu_supports("vaes")) f |= kVaes;
    if (__builtin_cpu_supports("gfni")) f |= kGfni;
    if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) f |= kBmi2;
#endif
    return f;
  }();
  return features;
}

const char *func_name(Func f) {
  static constexpr const char *kNames[kFuncCount] = {"blake512",   "bmw512",    "groestl512", "skein512",
                                                     "jh512",      "keccak512", "luffa512",   "cubehash512",
                                                     "shavite512", "simd512",   "echo512"};
  // The enum value indexes the array directly, so f must be below kFuncCount.
  return kNames[static_cast<int>(f)];
}

std::span<const Variant> variants(Func f) {
  switch (f) {
    case Func::Blake:
      return kBlake;
    case Func::Bmw:
      return kBmw;
    case Func::Groestl:
      return kGroestl;
    case Func::Skein:
      return kSkein;
    case Func::Jh:
      return kJh;
    case Func::Keccak:
      return kKeccak;
    case Func::Luffa:
      return kLuffa;
    case Func::CubeHash:
      return kCubeHash;
    case Func::Shavite:
      return kShavite;
    case Func::Simd:
      return kSimd;
    case Func::Echo:
      return kEcho;
  }
  // A Func outside the cases gets an empty list, for which select returns nullptr.
  return {};
}

Hash512 select(Func f, unsigned allowed) {
  // Requests beyond what the CPU reports are dropped, so allowed can only narrow the choice.
  allowed &= cpu_features();
  Hash512 best = nullptr;
  // The last variant whose needs all lie within allowed wins, so table order decides. Example,
  // Simd on a CPU with AVX2 but no AVX-512: portable and avx2 fit, avx512 lacks kAvx512, so avx2
  // is returned.
  for (const Variant &v : variants(f))
    if ((v.needs & ~allowed) == 0) best = v.fn;
  return best;
}

// Builds a fresh chain on every call, running select once per stage.
void x11_hash_with(unsigned allowed, const unsigned char *in, size_t len, unsigned char out[32]) {
  run_chain(make_chain(allowed), in, len, out);
}

void x11_hash_any(const unsigned char *in, size_t len, unsigned char out[32]) {
  // Chosen once; a function-local static is initialised thread-safely.
  static const Chain best = make_chain(kAllFeatures);
  run_chain(best, in, len, out);
}

}  // namespace halvoren::x11

// The one symbol the shared library exports: X11 of an 80-byte block header.
extern "C" __attribute__((visibility("default"))) void x11_hash(const unsigned char *input, unsigned char *output) {
  // Reads exactly 80 bytes from input and writes 32 bytes to output.
  halvoren::x11::x11_hash_any(input, 80, output);
}
