// JH-512 with SSE2 (jh_simd.h).
#define X11_TARGET __attribute__((target("sse2")))
#define X11_JH_AVX512 0
#define X11_JH_NAME jh512_sse2
#include "platform/x11/jh_simd.h"
