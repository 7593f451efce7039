// Field tower: each optimised operation against a plain definition.
#include <gtest/gtest.h>

#include <random>

#include "bls_test_support.hpp"
#include "platform/bls/fields.hpp"

using namespace bls12381;

namespace {

const Fp P_MINUS_1 = bls_test::fp(
    "0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");

struct Rand {
    std::mt19937_64 rng{12381};
    Fp fp() {
        for (;;) {
            unsigned char b[48];
            for (auto& c : b) c = (unsigned char)rng();
            b[0] &= 0x1f;
            Fp r;
            if (fp_from_bytes(r, b)) return r;
        }
    }
    Fp2 fp2() { return {fp(), fp()}; }
    Fp6 fp6() { return {fp2(), fp2(), fp2()}; }
    Fp12 fp12() { return {fp6(), fp6()}; }
};

// Values at the edges of the range next to random ones.
std::vector<Fp> sample_fp(Rand& r) {
    std::vector<Fp> v = {Fp{}, fpc::ONE, P_MINUS_1, fp_neg(fp_from_u64(2))};
    for (int i = 0; i < 12; ++i) v.push_back(r.fp());
    return v;
}

TEST(Fp, ArithmeticIdentities) {
    Rand r;
    const auto v = sample_fp(r);
    for (const Fp& a : v) {
        for (const Fp& b : v) {
            EXPECT_TRUE(fp_eq(fp_mul(a, b), fp_mul(b, a)));
            EXPECT_TRUE(fp_eq(fp_sub(fp_add(a, b), b), a));
            // (a + b)^2 = a^2 + 2ab + b^2
            const Fp lhs = fp_sqr(fp_add(a, b));
            const Fp rhs = fp_add(fp_add(fp_sqr(a), fp_dbl(fp_mul(a, b))), fp_sqr(b));
            EXPECT_TRUE(fp_eq(lhs, rhs));
        }
        EXPECT_TRUE(fp_eq(fp_dbl(fp_half(a)), a));
        EXPECT_TRUE(fp_is_zero(fp_add(a, fp_neg(a))));
        EXPECT_TRUE(fp_eq(fp_inv(a), fp_inv_vartime(a)));
        if (!fp_is_zero(a)) {
            EXPECT_TRUE(fp_eq(fp_mul(a, fp_inv(a)), fpc::ONE));
        }
    }
    // (p-1)^2 = 1
    EXPECT_TRUE(fp_eq(fp_sqr(P_MINUS_1), fpc::ONE));
    EXPECT_TRUE(fp_is_zero(fp_inv_vartime(Fp{})));
}

// On processors with BMI2 and ADX the assembly paths run; both must agree.
TEST(Fp, FastAndPortableProductsAgree) {
    Rand r;
    const auto v = sample_fp(r);
    for (const Fp& a : v) {
        for (const Fp& b : v) {
            EXPECT_TRUE(fp_eq(fp_mul(a, b), fp_mul_portable(a, b)));
            const Fp2 x = {a, b}, y = {b, fp_add(a, b)};
            EXPECT_TRUE(fp2_eq(fp2_mul(x, y), fp2_mul_portable(x, y)));
            EXPECT_TRUE(fp2_eq(fp2_sqr(x), fp2_sqr_portable(x)));
        }
    }
}

// The x86-64 sums, differences and final subtraction against the portable ones.
TEST(Fp, FastAndPortableSumsAgree) {
    Rand r;
    const auto v = sample_fp(r);
    for (const Fp& a : v) {
        for (const Fp& b : v) {
            const Fp s = fp_add(a, b), d = fp_sub(a, b);
            EXPECT_TRUE(fp_eq(s, fp_add_portable(a, b)));
            EXPECT_TRUE(fp_eq(d, fp_sub_portable(a, b)));
            EXPECT_TRUE(fp_eq(fp_dbl(a), fp_add_portable(a, a)));
            EXPECT_TRUE(fp_eq(fp_neg(b), fp_sub_portable(Fp{}, b)));
            // unreduced a + b below 2p
            u64 t[6];
            u64 carry = 0;
            for (int i = 0; i < 6; ++i) {
                const u128 x = (u128)a.l[i] + b.l[i] + carry;
                t[i] = (u64)x;
                carry = (u64)(x >> 64);
            }
            EXPECT_TRUE(fp_eq(fp_reduce_once(t), fp_reduce_once_portable(t)));
            EXPECT_TRUE(fp_eq(fp_reduce_once(t), s));
        }
    }
    // results are reduced: p - 1 + 1 = 0, 0 - 1 = p - 1
    EXPECT_TRUE(fp_is_zero(fp_add(P_MINUS_1, bls_test::fp("0x1"))));
    EXPECT_TRUE(fp_eq(fp_sub(Fp{}, bls_test::fp("0x1")), P_MINUS_1));
}

TEST(Fp, SquareRoots) {
    Rand r;
    for (const Fp& a : sample_fp(r)) {
        const Fp sq = fp_sqr(a);
        Fp s;
        ASSERT_TRUE(fp_sqrt(s, sq));
        EXPECT_TRUE(fp_eq(fp_sqr(s), sq));
        EXPECT_TRUE(fp_is_square(sq));
        // p = 3 mod 4: -1 is not a square, so -a^2 has no root unless a = 0
        if (!fp_is_zero(a)) {
            EXPECT_FALSE(fp_sqrt(s, fp_neg(sq)));
            EXPECT_FALSE(fp_is_square(fp_neg(sq)));
        }
    }
}

TEST(Fp, Bytes) {
    unsigned char b[48];
    fp_to_bytes(b, P_MINUS_1);
    EXPECT_EQ(bls_test::hex(b, 48),
              "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa");
    Fp x;
    ASSERT_TRUE(fp_from_bytes(x, b));
    EXPECT_TRUE(fp_eq(x, P_MINUS_1));
    b[47] = 0xab;  // p itself
    EXPECT_FALSE(fp_from_bytes(x, b));
    EXPECT_TRUE(fp_lexicographically_largest(P_MINUS_1));
    EXPECT_FALSE(fp_lexicographically_largest(fpc::ONE));
    EXPECT_FALSE(fp_lexicographically_largest(Fp{}));
}

TEST(Fp2, MultiplicationMatchesSchoolbook) {
    Rand r;
    std::vector<Fp2> v = {{P_MINUS_1, P_MINUS_1}, {Fp{}, P_MINUS_1}, {P_MINUS_1, Fp{}}, {fpc::ONE, Fp{}}};
    for (int i = 0; i < 12; ++i) v.push_back(r.fp2());
    for (const Fp2& a : v) {
        for (const Fp2& b : v) {
            const Fp2 want = {fp_sub(fp_mul(a.c0, b.c0), fp_mul(a.c1, b.c1)),
                              fp_add(fp_mul(a.c0, b.c1), fp_mul(a.c1, b.c0))};
            EXPECT_TRUE(fp2_eq(fp2_mul(a, b), want));
        }
        EXPECT_TRUE(fp2_eq(fp2_sqr(a), fp2_mul(a, a)));
        EXPECT_TRUE(fp2_eq(fp2_sqr(a), {fp_sub(fp_sqr(a.c0), fp_sqr(a.c1)), fp_dbl(fp_mul(a.c0, a.c1))}));
        if (!fp2_is_zero(a)) {
            EXPECT_TRUE(fp2_eq(fp2_mul(a, fp2_inv(a)), FP2_ONE));
            EXPECT_TRUE(fp2_eq(fp2_inv(a), fp2_inv_vartime(a)));
        }
    }
}

TEST(Fp2, SquareRoots) {
    Rand r;
    std::vector<Fp2> v = {{fp_from_u64(4), Fp{}}, {fp_neg(fp_from_u64(4)), Fp{}}, {Fp{}, fpc::ONE}};
    for (int i = 0; i < 24; ++i) v.push_back(r.fp2());
    int non_squares = 0;
    for (const Fp2& a : v) {
        const Fp2 sq = fp2_sqr(a);
        Fp2 s;
        ASSERT_TRUE(fp2_sqrt(s, sq));
        EXPECT_TRUE(fp2_eq(fp2_sqr(s), sq));
        EXPECT_TRUE(fp2_is_square(sq));
        // half of the random values have no root; those must be refused
        if (!fp2_is_square(a)) {
            ++non_squares;
            EXPECT_FALSE(fp2_sqrt(s, a));
        } else {
            ASSERT_TRUE(fp2_sqrt(s, a));
            EXPECT_TRUE(fp2_eq(fp2_sqr(s), a));
        }
    }
    EXPECT_GT(non_squares, 3);
}

TEST(Fp12, FrobeniusIsPowerP) {
    Rand r;
    const u64 p[6] = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                      0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
    const Fp12 a = r.fp12();
    EXPECT_TRUE(fp12_eq(fp12_frob(a), fp12_pow(a, p, 6)));
}

TEST(Fp12, MultiplicationForms) {
    Rand r;
    for (int i = 0; i < 4; ++i) {
        const Fp12 a = r.fp12(), b = r.fp12();
        EXPECT_TRUE(fp12_eq(fp12_sqr(a), fp12_mul(a, a)));
        EXPECT_TRUE(fp12_is_one(fp12_mul(a, fp12_inv(a))));
        // sparse line product against the full product
        const Fp2 l0 = r.fp2(), l2 = r.fp2(), l3 = r.fp2();
        Fp12 line{};
        line.c0.c0 = l0;
        line.c0.c1 = l2;
        line.c1.c1 = l3;
        EXPECT_TRUE(fp12_eq(fp12_mul_line(b, l0, l2, l3), fp12_mul(b, line)));
        // in the cyclotomic subgroup (after raising to (p^6-1)(p^2+1))
        Fp12 c = fp12_mul(fp12_conj(a), fp12_inv(a));
        c = fp12_mul(fp12_frob(fp12_frob(c)), c);
        EXPECT_TRUE(fp12_eq(fp12_cyclotomic_sqr(c), fp12_sqr(c)));
        EXPECT_TRUE(fp12_is_one(fp12_mul(c, fp12_conj(c))));
    }
}

}  // namespace
