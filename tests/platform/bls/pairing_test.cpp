// The pairing: bilinear, non-degenerate, values of order r.
#include <gtest/gtest.h>

#include "platform/bls/pairing.hpp"

using namespace bls12381;

namespace {

const u64 R[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};

TEST(Pairing, BilinearAndNonDegenerate) {
    const G1 p = g1_generator();
    const G2 q = g2_generator();
    const Fp12 e = pairing(p, q);
    EXPECT_FALSE(fp12_is_one(e));
    EXPECT_TRUE(fp12_is_one(fp12_pow(e, R, 4)));

    const u64 a = 0x1234567890abcdefULL, b = 0xfedcba0987654321ULL;
    const G1 pa = g1_mul_vartime(p, &a, 1);
    const G2 qb = g2_mul_vartime(q, &b, 1);
    const u128 ab = (u128)a * b;
    const u64 ab_limbs[2] = {(u64)ab, (u64)(ab >> 64)};
    const Fp12 want = fp12_pow(e, ab_limbs, 2);
    EXPECT_TRUE(fp12_eq(pairing(pa, qb), want));
    EXPECT_TRUE(fp12_eq(pairing(g1_mul_vartime(p, ab_limbs, 2), q), want));
    EXPECT_TRUE(fp12_eq(pairing(p, g2_mul_vartime(q, ab_limbs, 2)), want));
    EXPECT_TRUE(fp12_is_one(pairing(g1_infinity(), q)));
    EXPECT_TRUE(fp12_is_one(pairing(p, g2_infinity())));
}

// Shared Miller loop: e(-aP, Q) e(P, aQ) = 1, but not for other multiples.
TEST(Pairing, ProductOfTwo) {
    const u64 a = 0xdeadbeefcafef00dULL;
    const G1 p = g1_generator();
    const G2 q = g2_generator();
    const G1Affine ps[2] = {g1_to_affine(g1_neg(g1_mul_vartime(p, &a, 1))), g1_to_affine(p)};
    G2Affine qs[2] = {g2_to_affine(q), g2_to_affine(g2_mul_vartime(q, &a, 1))};
    const bool skip[2] = {false, false};
    EXPECT_TRUE(fp12_is_one(final_exponentiation(miller_loop(ps, qs, skip, 2))));
    const u64 a1 = a + 1;
    qs[1] = g2_to_affine(g2_mul_vartime(q, &a1, 1));
    EXPECT_FALSE(fp12_is_one(final_exponentiation(miller_loop(ps, qs, skip, 2))));
    // a skipped pair contributes nothing
    const bool skip_first[2] = {true, false};
    EXPECT_TRUE(fp12_eq(final_exponentiation(miller_loop(ps, qs, skip_first, 2)),
                        pairing(p, g2_mul_vartime(q, &a1, 1))));
}

}  // namespace
