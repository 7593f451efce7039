#include "platform/bls/hash_to_curve.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace bls12381 {

namespace {

struct Sha256 {
    EVP_MD_CTX* ctx;
    Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* p, std::size_t n) {
        if (n) EVP_DigestUpdate(ctx, p, n);
    }
    void final(unsigned char out[32]) {
        unsigned int len = 32;
        EVP_DigestFinal_ex(ctx, out, &len);
    }
};

// Coefficients of the 3-isogeny, lowest degree first.
constexpr Fp2 ISO_X_NUM[4] = {
    fp2_from_hex("0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6",
                 "0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97d6"),
    fp2_from_hex("0x0",
                 "0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71a"),
    fp2_from_hex("0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71e",
                 "0x8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38d"),
    fp2_from_hex("0x171d6541fa38ccfaed6dea691f5fb614cb14b4e7f4e810aa22d6108f142b85757098e38d0f671c7188e2aaaaaaaa5ed1",
                 "0x0"),
};
constexpr Fp2 ISO_X_DEN[3] = {
    fp2_from_hex("0x0",
                 "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa63"),
    fp2_from_hex("0xc",
                 "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa9f"),
    fp2_from_hex("0x1", "0x0"),
};
constexpr Fp2 ISO_Y_NUM[4] = {
    fp2_from_hex("0x1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706",
                 "0x1530477c7ab4113b59a4c18b076d11930f7da5d4a07f649bf54439d87d27e500fc8c25ebf8c92f6812cfc71c71c6d706"),
    fp2_from_hex("0x0",
                 "0x5c759507e8e333ebb5b7a9a47d7ed8532c52d39fd3a042a88b58423c50ae15d5c2638e343d9c71c6238aaaaaaaa97be"),
    fp2_from_hex("0x11560bf17baa99bc32126fced787c88f984f87adf7ae0c7f9a208c6b4f20a4181472aaa9cb8d555526a9ffffffffc71c",
                 "0x8ab05f8bdd54cde190937e76bc3e447cc27c3d6fbd7063fcd104635a790520c0a395554e5c6aaaa9354ffffffffe38f"),
    fp2_from_hex("0x124c9ad43b6cf79bfbf7043de3811ad0761b0f37a1e26286b0e977c69aa274524e79097a56dc4bd9e1b371c71c718b10",
                 "0x0"),
};
constexpr Fp2 ISO_Y_DEN[4] = {
    fp2_from_hex("0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb",
                 "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa8fb"),
    fp2_from_hex("0x0",
                 "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffa9d3"),
    fp2_from_hex("0x12",
                 "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaa99"),
    fp2_from_hex("0x1", "0x0"),
};

// E2': y^2 = x^3 + A x + B, and the SWU constant Z
constexpr Fp2 SSWU_A = fp2_from_hex("0x0", "0xf0");
constexpr Fp2 SSWU_B = fp2_from_hex("0x3f4", "0x3f4");
constexpr Fp2 SSWU_Z = fp2_from_hex("-0x2", "-0x1");

Fp2 horner(const Fp2* k, int n, const Fp2& x) {
    Fp2 acc = k[n - 1];
    for (int i = n - 2; i >= 0; --i) acc = fp2_add(fp2_mul(acc, x), k[i]);
    return acc;
}

Fp2 curve_rhs(const Fp2& x) {
    return fp2_add(fp2_mul(fp2_add(fp2_sqr(x), SSWU_A), x), SSWU_B);
}

// 64 big-endian bytes reduced mod p
Fp fp_from_64_bytes(const unsigned char in[64]) {
    Fp hi{}, lo{};
    for (int i = 0; i < 32; ++i) {
        hi.l[i / 8] |= (u64)in[31 - i] << (8 * (i % 8));
        lo.l[i / 8] |= (u64)in[63 - i] << (8 * (i % 8));
    }
    // 2^256 in Montgomery form
    constexpr Fp TWO_256 = fp_to_mont(Fp{{0, 0, 0, 0, 1, 0}});
    return fp_add(fp_mul(fp_to_mont(hi), TWO_256), fp_to_mont(lo));
}

}  // namespace

bool expand_message_xmd(unsigned char* out, std::size_t len_in_bytes, const unsigned char* msg, std::size_t msg_len,
                        const unsigned char* dst, std::size_t dst_len) {
    const std::size_t ell = (len_in_bytes + 31) / 32;
    if (ell > 255 || len_in_bytes > 65535 || dst_len > 255 || len_in_bytes == 0) return false;
    const unsigned char dst_len_byte = (unsigned char)dst_len;
    const unsigned char zpad[64] = {};
    const unsigned char lib[3] = {(unsigned char)(len_in_bytes >> 8), (unsigned char)len_in_bytes, 0};

    unsigned char b0[32];
    {
        Sha256 h;
        h.update(zpad, 64);
        h.update(msg, msg_len);
        h.update(lib, 3);
        h.update(dst, dst_len);
        h.update(&dst_len_byte, 1);
        h.final(b0);
    }
    unsigned char bi[32];
    for (std::size_t i = 1; i <= ell; ++i) {
        unsigned char in[32];
        for (int j = 0; j < 32; ++j) in[j] = (i == 1) ? b0[j] : (unsigned char)(b0[j] ^ bi[j]);
        const unsigned char ib = (unsigned char)i;
        Sha256 h;
        // b_1 hashes b_0 itself, later blocks hash b_0 xor b_(i-1)
        h.update(in, 32);
        h.update(&ib, 1);
        h.update(dst, dst_len);
        h.update(&dst_len_byte, 1);
        h.final(bi);
        const std::size_t off = (i - 1) * 32;
        const std::size_t n = len_in_bytes - off < 32 ? len_in_bytes - off : 32;
        std::memcpy(out + off, bi, n);
    }
    return true;
}

bool hash_to_field_fp2(Fp2 u[2], const unsigned char* msg, std::size_t msg_len, const unsigned char* dst,
                       std::size_t dst_len) {
    unsigned char bytes[256];
    if (!expand_message_xmd(bytes, sizeof bytes, msg, msg_len, dst, dst_len)) return false;
    for (int i = 0; i < 2; ++i) {
        u[i].c0 = fp_from_64_bytes(bytes + 128 * i);
        u[i].c1 = fp_from_64_bytes(bytes + 128 * i + 64);
    }
    return true;
}

G2Affine map_to_curve_sswu(const Fp2& u) {
    const Fp2 zu2 = fp2_mul(SSWU_Z, fp2_sqr(u));
    const Fp2 tv1 = fp2_add(fp2_sqr(zu2), zu2);
    Fp2 x1;
    if (fp2_is_zero(tv1)) {
        x1 = fp2_mul(SSWU_B, fp2_inv_vartime(fp2_mul(SSWU_Z, SSWU_A)));
    } else {
        // x1 = (-B/A)(1 + 1/tv1) = -B (tv1 + 1) / (A tv1)
        x1 = fp2_mul(fp2_neg(SSWU_B), fp2_mul(fp2_add(tv1, FP2_ONE), fp2_inv_vartime(fp2_mul(SSWU_A, tv1))));
    }
    Fp2 x = x1, y;
    if (!fp2_sqrt(y, curve_rhs(x1))) {
        x = fp2_mul(zu2, x1);
        fp2_sqrt(y, curve_rhs(x));  // gx1 * gx2 is a square times Z^3 u^6, so one of them is a square
    }
    if (fp2_sgn0(u) != fp2_sgn0(y)) y = fp2_neg(y);
    return {x, y};
}

G2 iso3_map(const G2Affine& p) {
    const Fp2 xn = horner(ISO_X_NUM, 4, p.x);
    const Fp2 xd = horner(ISO_X_DEN, 3, p.x);
    const Fp2 yn = horner(ISO_Y_NUM, 4, p.x);
    const Fp2 yd = horner(ISO_Y_DEN, 4, p.x);
    // (xn/xd, y yn/yd) with the common denominator xd yd
    return {fp2_mul(xn, yd), fp2_mul(fp2_mul(p.y, yn), xd), fp2_mul(xd, yd)};
}

G2 hash_to_g2(const unsigned char* msg, std::size_t msg_len, const unsigned char* dst, std::size_t dst_len) {
    Fp2 u[2];
    if (!hash_to_field_fp2(u, msg, msg_len, dst, dst_len)) return g2_infinity();
    const G2 q0 = iso3_map(map_to_curve_sswu(u[0]));
    const G2 q1 = iso3_map(map_to_curve_sswu(u[1]));
    return g2_clear_cofactor(g2_add(q0, q1));
}

}  // namespace bls12381
