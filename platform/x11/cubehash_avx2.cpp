// CubeHash16/32-512 with AVX2 (cubehash_256.h).
#define X11_TARGET __attribute__((target("avx2")))
#define X11_CUBEHASH_AVX512 0
#define X11_CUBEHASH_NAME cubehash512_avx2
#include "platform/x11/cubehash_256.h"
