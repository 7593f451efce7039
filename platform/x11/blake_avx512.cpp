// BLAKE-512 with AVX-512VL on 256-bit registers: rotations are VPRORQ
// (blake_simd.h).
#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl")))
#define X11_BLAKE_AVX512 1
#define X11_BLAKE_NAME blake512_avx512
#include "platform/x11/blake_simd.h"
