// BLAKE-512 with AVX2 (blake_simd.h).
#define X11_TARGET __attribute__((target("avx2")))
#define X11_BLAKE_AVX512 0
#define X11_BLAKE_NAME blake512_avx2
#include "platform/x11/blake_simd.h"
