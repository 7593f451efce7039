// Implementations that need CPU features beyond the x86-64 baseline. Each is
// compiled for its own target, so the library still runs (on the portable
// code) where the features are missing; only call them when cpu_features()
// says so.
#pragma once

#include <cstddef>

namespace halvoren::x11 {

void groestl512_aesni(const unsigned char *in, size_t len, unsigned char out[64]);
void groestl512_vaes(const unsigned char *in, size_t len, unsigned char out[64]);
void blake512_avx2(const unsigned char *in, size_t len, unsigned char out[64]);
void blake512_avx512(const unsigned char *in, size_t len, unsigned char out[64]);
void cubehash512_sse2(const unsigned char *in, size_t len, unsigned char out[64]);
void cubehash512_avx2(const unsigned char *in, size_t len, unsigned char out[64]);
void cubehash512_avx512(const unsigned char *in, size_t len, unsigned char out[64]);
void cubehash512_zmm(const unsigned char *in, size_t len, unsigned char out[64]);
void echo512_aesni(const unsigned char *in, size_t len, unsigned char out[64]);
void echo512_vaes(const unsigned char *in, size_t len, unsigned char out[64]);
void skein512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]);
void bmw512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]);
void keccak512_bmi2(const unsigned char *in, size_t len, unsigned char out[64]);
void jh512_sse2(const unsigned char *in, size_t len, unsigned char out[64]);
void jh512_avx512(const unsigned char *in, size_t len, unsigned char out[64]);
void luffa512_avx2(const unsigned char *in, size_t len, unsigned char out[64]);
void luffa512_avx512(const unsigned char *in, size_t len, unsigned char out[64]);
void shavite512_aesni(const unsigned char *in, size_t len, unsigned char out[64]);
void simd512_avx2(const unsigned char *in, size_t len, unsigned char out[64]);
void simd512_avx512(const unsigned char *in, size_t len, unsigned char out[64]);

}  // namespace halvoren::x11
