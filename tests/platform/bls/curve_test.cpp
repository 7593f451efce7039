// G1 and G2: group law, scalar multiplication, subgroup checks, encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bls_test_support.hpp"
#include "platform/bls/curve.hpp"

using namespace bls12381;
using bls_test::hex;
using bls_test::unhex;

namespace {

const u64 R[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};

Scalar random_scalar(std::mt19937_64& rng) {
    // top bits cleared: below r
    return {{rng(), rng(), rng(), rng() & 0x3fffffffffffffffULL}};
}

// A point of E(Fp) outside G1: the first x with a curve point, without
// clearing the cofactor.
G1 g1_point_outside_subgroup() {
    for (u64 i = 1;; ++i) {
        const Fp x = fp_from_u64(i);
        Fp y;
        if (fp_sqrt(y, fp_add(fp_mul(fp_sqr(x), x), fp_from_u64(4)))) return {x, y, fpc::ONE};
    }
}

G2 g2_point_outside_subgroup() {
    for (u64 i = 1;; ++i) {
        const Fp2 x = {fp_from_u64(i), fpc::ONE};
        Fp2 y;
        const Fp2 b = {fp_from_u64(4), fp_from_u64(4)};
        if (fp2_sqrt(y, fp2_add(fp2_mul(fp2_sqr(x), x), b))) return {x, y, FP2_ONE};
    }
}

TEST(G1, GroupLaw) {
    std::mt19937_64 rng(1);
    const G1 g = g1_generator();
    ASSERT_TRUE(g1_on_curve(g));
    EXPECT_TRUE(g1_is_infinity(g1_mul_vartime(g, R, 4)));
    EXPECT_TRUE(g1_eq(g1_add(g, g), g1_dbl(g)));
    EXPECT_TRUE(g1_is_infinity(g1_add(g, g1_neg(g))));
    EXPECT_TRUE(g1_eq(g1_add(g, g1_infinity()), g));
    EXPECT_TRUE(g1_eq(g1_add(g1_infinity(), g), g));
    EXPECT_TRUE(g1_is_infinity(g1_dbl(g1_infinity())));
    EXPECT_FALSE(g1_eq(g, g1_infinity()));
    for (int i = 0; i < 3; ++i) {
        const Scalar a = random_scalar(rng), b = random_scalar(rng);
        Scalar sum{};
        u64 c = 0;
        for (int j = 0; j < 4; ++j) {
            u128 s = (u128)a.l[j] + b.l[j] + c;
            sum.l[j] = (u64)s;
            c = (u64)(s >> 64);
        }
        const G1 pa = g1_mul_secret(g, a), pb = g1_mul_secret(g, b);
        EXPECT_TRUE(g1_eq(pa, g1_mul_vartime(g, a.l, 4)));
        EXPECT_TRUE(g1_eq(g1_add(pa, pb), g1_mul_secret(g, sum)));
        EXPECT_TRUE(g1_on_curve(pa));
    }
    EXPECT_TRUE(g1_is_infinity(g1_mul_secret(g, Scalar{})));
}

TEST(G2, GroupLaw) {
    std::mt19937_64 rng(2);
    const G2 g = g2_generator();
    ASSERT_TRUE(g2_on_curve(g));
    EXPECT_TRUE(g2_is_infinity(g2_mul_vartime(g, R, 4)));
    EXPECT_TRUE(g2_eq(g2_add(g, g), g2_dbl(g)));
    EXPECT_TRUE(g2_is_infinity(g2_add(g, g2_neg(g))));
    EXPECT_TRUE(g2_eq(g2_add(g, g2_infinity()), g));
    for (int i = 0; i < 3; ++i) {
        const Scalar a = random_scalar(rng);
        const G2 pa = g2_mul_secret(g, a);
        EXPECT_TRUE(g2_eq(pa, g2_mul_vartime(g, a.l, 4)));
        EXPECT_TRUE(g2_on_curve(pa));
    }
    // psi acts on G2 as multiplication by x (mod r), and psi^2 - t psi + p = 0
    const u64 x = BLS_X_ABS;
    EXPECT_TRUE(g2_eq(g2_psi(g), g2_neg(g2_mul_vartime(g, &x, 1))));
}

TEST(Subgroups, MembershipChecks) {
    EXPECT_TRUE(g1_in_subgroup(g1_generator()));
    EXPECT_TRUE(g2_in_subgroup(g2_generator()));
    EXPECT_TRUE(g1_in_subgroup(g1_infinity()));
    EXPECT_TRUE(g2_in_subgroup(g2_infinity()));

    const G1 p1 = g1_point_outside_subgroup();
    ASSERT_TRUE(g1_on_curve(p1));
    ASSERT_FALSE(g1_is_infinity(g1_mul_vartime(p1, R, 4)));  // really outside
    EXPECT_FALSE(g1_in_subgroup(p1));
    // the G1 cofactor 0x396c8c005555e1568c00aaab0000aaab brings it in
    const u64 h1[2] = {0x8c00aaab0000aaabULL, 0x396c8c005555e156ULL};
    EXPECT_TRUE(g1_in_subgroup(g1_mul_vartime(p1, h1, 2)));

    const G2 p2 = g2_point_outside_subgroup();
    ASSERT_TRUE(g2_on_curve(p2));
    ASSERT_FALSE(g2_is_infinity(g2_mul_vartime(p2, R, 4)));
    EXPECT_FALSE(g2_in_subgroup(p2));
    const G2 cleared = g2_clear_cofactor(p2);
    EXPECT_TRUE(g2_in_subgroup(cleared));
    EXPECT_TRUE(g2_is_infinity(g2_mul_vartime(cleared, R, 4)));
}

TEST(Encoding, RoundTrips) {
    std::mt19937_64 rng(3);
    unsigned char b1[48], b2[96];
    g1_compress(b1, g1_generator());
    EXPECT_EQ(hex(b1, 48),
              "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
    g2_compress(b2, g2_generator());
    EXPECT_EQ(hex(b2, 96),
              "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
              "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8");
    for (int i = 0; i < 4; ++i) {
        const Scalar k = random_scalar(rng);
        const G1 p = g1_mul_secret(g1_generator(), k);
        const G2 q = g2_mul_secret(g2_generator(), k);
        for (bool negate : {false, true}) {
            const G1 pp = negate ? g1_neg(p) : p;
            const G2 qq = negate ? g2_neg(q) : q;
            G1 p2;
            G2 q2;
            g1_compress(b1, pp);
            ASSERT_TRUE(g1_decompress(p2, b1));
            EXPECT_TRUE(g1_eq(p2, pp));
            g2_compress(b2, qq);
            ASSERT_TRUE(g2_decompress(q2, b2));
            EXPECT_TRUE(g2_eq(q2, qq));
        }
    }
    G1 inf1;
    G2 inf2;
    g1_compress(b1, g1_infinity());
    ASSERT_TRUE(g1_decompress(inf1, b1));
    EXPECT_TRUE(g1_is_infinity(inf1));
    g2_compress(b2, g2_infinity());
    ASSERT_TRUE(g2_decompress(inf2, b2));
    EXPECT_TRUE(g2_is_infinity(inf2));
}

TEST(Encoding, BadEncodingsAreRefused) {
    const std::string p_hex =
        "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab";
    const std::string zeros(96, '0');
    struct Case {
        const char* what;
        std::string g1_hex;
    } cases[] = {
        {"no compression flag", "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"},
        {"infinity with sign", "e" + zeros.substr(1)},
        {"infinity with x bits", "c" + zeros.substr(1, 94) + "1"},
        {"infinity without compression", "4" + zeros.substr(1)},
        {"x equal to p", "9" + p_hex.substr(1)},
        {"x above p", "9" + std::string("b") + p_hex.substr(2)},
        {"no point with this x", "8" + zeros.substr(1, 94) + "2"},  // x = 2: 12 is not a square
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b = unhex(c.g1_hex);
        G1 p;
        EXPECT_FALSE(g1_decompress(p, b.data()));
    }
    // G2: the same faults in the first half, and x.c0 not below p
    const std::string g2_c0 = "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8";
    const std::string g2_c1 = "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e";
    const std::string g2_cases[] = {
        g2_c1 + g2_c0,                    // no compression flag
        "e" + zeros.substr(1) + zeros,    // infinity with sign
        "c" + zeros.substr(1) + zeros.substr(0, 95) + "1",
        "9" + p_hex.substr(1) + g2_c0,    // x.c1 = p
        "93" + g2_c1.substr(2) + p_hex,   // x.c0 = p
    };
    for (const auto& h : g2_cases) {
        SCOPED_TRACE(h);
        const auto b = unhex(h);
        G2 q;
        EXPECT_FALSE(g2_decompress(q, b.data()));
    }
    const auto good = unhex("93" + g2_c1.substr(2) + g2_c0);
    G2 q;
    EXPECT_TRUE(g2_decompress(q, good.data()));
}

}  // namespace
