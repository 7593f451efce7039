// 512-bit operations for the AVX-512 paths, spelled so that GCC 12 does not
// warn: its plain forms of many 512-bit intrinsics start from an undefined
// register value and trip -Wuninitialized. The zero-masking forms with a
// full mask are the same instructions without that. Macros, so they take
// the target of the function they are used in.
#pragma once

#include <immintrin.h>

#define X11_ZMM_SLLI32(x, n) _mm512_maskz_slli_epi32(0xffff, (x), (n))
#define X11_ZMM_SRAI32(x, n) _mm512_maskz_srai_epi32(0xffff, (x), (n))
#define X11_ZMM_CVTEPU8_32(x) _mm512_maskz_cvtepu8_epi32(0xffff, (x))
#define X11_ZMM_LANE128(x, i) _mm512_maskz_extracti32x4_epi32(0xf, (x), (i))
#define X11_ZMM_JOIN256(lo, hi) _mm512_mask_broadcast_i64x4(_mm512_maskz_broadcast_i64x4(0x0f, (lo)), 0xf0, (hi))
