// JH-512 with AVX-512VL: as the SSE2 code, but every "x ^= f(y, z)" of the
// S-boxes and the linear map is one three-input logic instruction
// (jh_simd.h).
#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl,ssse3")))
#define X11_JH_AVX512 1
#define X11_JH_NAME jh512_avx512
#include "platform/x11/jh_simd.h"
