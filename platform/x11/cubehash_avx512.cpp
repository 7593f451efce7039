// CubeHash16/32-512 with AVX-512VL on 256-bit registers: rotations are
// VPROLD (cubehash_256.h).
#define X11_TARGET __attribute__((target("avx2,avx512f,avx512vl")))
#define X11_CUBEHASH_AVX512 1
#define X11_CUBEHASH_NAME cubehash512_avx512
#include "platform/x11/cubehash_256.h"
