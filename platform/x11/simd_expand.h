// SIMD-512 message transform, shared by the portable and the AVX2 builds
// (each includes it inside its own anonymous namespace, with X11_TARGET set
// to its target attribute, so every copy stays local to its file).
//
// y[i] = sum_j x_j w^(ij) + offset(i) mod 257, centred to [-128, 128], done
// as two passes of 16-point transforms so the loops run over 16 lanes.
// Include platform/x11/simd_tables.h first (at file scope).
#pragma once

#ifndef X11_TARGET
#define X11_TARGET
#endif

// x mod 257 for 0 <= x < 2^24, using 256 = -1 (mod 257); vectorises, unlike %.
X11_TARGET static inline int32_t mod257(int32_t x) {
    x = (x & 255) - (x >> 8);
    x = (x & 255) - (x >> 8);
    return x >= 257 ? x - 257 : x;
}

// Bytes from `used` on are known to be zero (a short last block, the length
// block), which lets the loops stop early.
X11_TARGET static void expand(int32_t y[256], const unsigned char *block, int used, bool final) {
    const auto &t = detail::kSimd;
    int32_t s[16][16];
    const int rows = used < 16 ? used : 16;
    for (int j1 = 0; j1 < rows; ++j1) {
        int32_t acc[16] = {};
        for (int j2 = 0; j1 + 16 * j2 < used; ++j2) {
            const int32_t x = block[j1 + 16 * j2];
            for (int r = 0; r < 16; ++r) acc[r] += x * t.inner[j2][r];
        }
        for (int r = 0; r < 16; ++r) s[j1][r] = mod257(acc[r]);
    }
    const int *off = final ? t.offset_final : t.offset;
    for (int q = 0; q < 16; ++q) {
        int32_t acc[16];
        for (int r = 0; r < 16; ++r) acc[r] = off[16 * q + r];
        for (int j1 = 0; j1 < rows; ++j1)
            for (int r = 0; r < 16; ++r) acc[r] += s[j1][r] * t.outer[q][j1][r];
        for (int r = 0; r < 16; ++r) {
            const int32_t v = mod257(acc[r]);
            y[16 * q + r] = v > 128 ? v - 257 : v;
        }
    }
}
