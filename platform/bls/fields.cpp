#include "platform/bls/fields.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace bls12381 {

namespace {

constexpr u64 P_MINUS_2[6] = {0xb9feffffffffaaa9ULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                              0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
constexpr u64 P_PLUS_1_DIV_4[6] = {0xee7fbfffffffeaabULL, 0x07aaffffac54ffffULL, 0xd9cc34a83dac3d89ULL,
                                   0xd91dd2e13ce144afULL, 0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
constexpr u64 P_MINUS_3_DIV_4[6] = {0xee7fbfffffffeaaaULL, 0x07aaffffac54ffffULL, 0xd9cc34a83dac3d89ULL,
                                   0xd91dd2e13ce144afULL, 0x92c6e9ed90d2eb35ULL, 0x0680447a8e5ff9a6ULL};
// R^3 mod p: turns the plain inverse of a Montgomery value back into Montgomery form
constexpr Fp R3 = {{0xed48ac6bd94ca1e0ULL, 0x315f831e03a7adf8ULL, 0x9a53352a615e29ddULL, 0x34c04e5e921e1761ULL,
                    0x2512d43565724728ULL, 0x0aa6346091755d4dULL}};
constexpr u64 P_MINUS_1_DIV_2[6] = {0xdcff7fffffffd555ULL, 0x0f55ffff58a9ffffULL, 0xb39869507b587b12ULL,
                                    0xb23ba5c279c2895fULL, 0x258dd3db21a5d66bULL, 0x0d0088f51cbff34dULL};

// Frobenius coefficients: (w^i)^p = w^i * xi^(i(p-1)/6).
constexpr Fp2 FROB_GAMMA[6] = {
    FP2_ONE,
    fp2_from_hex("0x1904d3bf02bb0667c231beb4202c0d1f0fd603fd3cbd5f4f7b2443d784bab9c4f67ea53d63e7813d8d0775ed92235fb8",
                 "0xfc3e2b36c4e03288e9e902231f9fb854a14787b6c7b36fec0c8ec971f63c5f282d5ac14d6c7ec22cf78a126ddc4af3"),
    fp2_from_hex("0x0",
                 "0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaac"),
    fp2_from_hex("0x6af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09",
                 "0x6af0e0437ff400b6831e36d6bd17ffe48395dabc2d3435e77f76e17009241c5ee67992f72ec05f4c81084fbede3cc09"),
    fp2_from_hex("0x1a0111ea397fe699ec02408663d4de85aa0d857d89759ad4897d29650fb85f9b409427eb4f49fffd8bfd00000000aaad",
                 "0x0"),
    fp2_from_hex("0x5b2cfd9013a5fd8df47fa6b48b1e045f39816240c0b8fee8beadf4d8e9c0566c63a3e6e257f87329b18fae980078116",
                 "0x144e4211384586c16bd3ad4afa99cc9170df3560e77982d0db45f3536814f0bd5871c1908bd478cd1ee605167ff82995"),
};

}  // namespace

static bool detect_adx() {
#if defined(BLS12381_HAVE_ADX_CODE)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 8)) && (b & (1u << 19));  // BMI2, ADX
#else
    return false;
#endif
}

extern const bool fp_use_adx = detect_adx();

// ---------------------------------------------------------------- Fp

// Fixed 4-bit windows; the exponent is public, so skipping zero windows is fine.
static Fp fp_pow_window(const Fp& a, const u64 e[6]) {
    Fp table[16];
    table[0] = fpc::ONE;
    table[1] = a;
    for (int i = 2; i < 16; ++i) table[i] = fp_mul(table[i - 1], a);
    Fp r = fpc::ONE;
    for (int w = 95; w >= 0; --w) {
        if (w != 95) {
            for (int j = 0; j < 4; ++j) r = fp_sqr(r);
        }
        const u64 idx = (e[w / 16] >> (4 * (w % 16))) & 15;
        if (idx) r = fp_mul(r, table[idx]);
    }
    return r;
}

Fp fp_inv(const Fp& a) { return fp_pow_window(a, P_MINUS_2); }

static bool ge_p_limbs(const u64 a[6], const u64 b[6]) {
    for (int i = 5; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}
static void sub_limbs(u64 a[6], const u64 b[6]) {
    u64 borrow = 0;
    for (int i = 0; i < 6; ++i) {
        u128 d = (u128)a[i] - b[i] - borrow;
        a[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
}
static void shr1(u64 a[6]) {
    for (int i = 0; i < 5; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
    a[5] >>= 1;
}
static bool is_one_limbs(const u64 a[6]) {
    return a[0] == 1 && (a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}

// Binary extended Euclid: much faster than a^(p-2), but its running time
// follows the value, so only for public values.
Fp fp_inv_vartime(const Fp& a) {
    if (fp_is_zero(a)) return Fp{};
    u64 u[6], v[6];
    for (int i = 0; i < 6; ++i) {
        u[i] = a.l[i];
        v[i] = fpc::P[i];
    }
    Fp x1{{1, 0, 0, 0, 0, 0}}, x2{};
    while (!is_one_limbs(u) && !is_one_limbs(v)) {
        while ((u[0] & 1) == 0) {
            shr1(u);
            x1 = fp_half(x1);
        }
        while ((v[0] & 1) == 0) {
            shr1(v);
            x2 = fp_half(x2);
        }
        if (ge_p_limbs(u, v)) {
            sub_limbs(u, v);
            x1 = fp_sub(x1, x2);
        } else {
            sub_limbs(v, u);
            x2 = fp_sub(x2, x1);
        }
    }
    // x is the plain inverse of a's Montgomery representation aR
    return fp_mul(is_one_limbs(u) ? x1 : x2, R3);
}

bool fp_sqrt(Fp& r, const Fp& a) {
    r = fp_pow_window(a, P_PLUS_1_DIV_4);
    return fp_eq(fp_sqr(r), a);
}

bool fp_is_square(const Fp& a) {
    const Fp l = fp_pow_window(a, P_MINUS_1_DIV_2);
    return fp_is_zero(a) || fp_eq(l, fpc::ONE);
}

void fp_to_bytes(unsigned char out[48], const Fp& a) {
    const Fp c = fp_from_mont(a);
    for (int i = 0; i < 48; ++i) out[47 - i] = (unsigned char)(c.l[i / 8] >> (8 * (i % 8)));
}

bool fp_from_bytes(Fp& r, const unsigned char in[48]) {
    Fp c{};
    for (int i = 0; i < 48; ++i) c.l[i / 8] |= (u64)in[47 - i] << (8 * (i % 8));
    // below p: c - p must borrow
    u64 borrow = 0;
    for (int i = 0; i < 6; ++i) {
        u128 d = (u128)c.l[i] - fpc::P[i] - borrow;
        borrow = (u64)(d >> 64) & 1;
    }
    if (!borrow) return false;
    r = fp_to_mont(c);
    return true;
}

bool fp_lexicographically_largest(const Fp& a) {
    const Fp c = fp_from_mont(a);
    // (p-1)/2 - c borrows exactly when c > (p-1)/2
    u64 borrow = 0;
    for (int i = 0; i < 6; ++i) {
        u128 d = (u128)P_MINUS_1_DIV_2[i] - c.l[i] - borrow;
        borrow = (u64)(d >> 64) & 1;
    }
    return borrow != 0;
}

// ---------------------------------------------------------------- Fp2

#if defined(BLS12381_HAVE_ADX_CODE)
// Double-width product with MULX/ADCX/ADOX (BMI2 and ADX only).
inline FpWide fp_mul_wide_adx(const u64 a[6], const u64 b[6]) {
    FpWide r;
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, lo, hi;
    // volatile: the result leaves through memory only
    __asm__ volatile(
        "movq 0(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "movq %[t0], 0(%[r])\n\t"
        "movl $0, %k[t0]\n\t"
        "movq 8(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "movq %[t1], 8(%[r])\n\t"
        "movl $0, %k[t1]\n\t"
        "movq 16(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "movq %[t2], 16(%[r])\n\t"
        "movl $0, %k[t2]\n\t"
        "movq 24(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "movq %[t3], 24(%[r])\n\t"
        "movl $0, %k[t3]\n\t"
        "movq 32(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "movq %[t4], 32(%[r])\n\t"
        "movl $0, %k[t4]\n\t"
        "movq 40(%[b]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 8(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 32(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 40(%[a]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "movq %[t5], 40(%[r])\n\t"
        "movq %[t6], 48(%[r])\n\t"
        "movq %[t0], 56(%[r])\n\t"
        "movq %[t1], 64(%[r])\n\t"
        "movq %[t2], 72(%[r])\n\t"
        "movq %[t3], 80(%[r])\n\t"
        "movq %[t4], 88(%[r])\n\t"
        : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5), [t6] "+r"(t6),
          [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a), [b] "r"(b), [r] "r"(r.l)
        : "rdx", "cc", "memory");
    return r;
}

// Montgomery reduction (BMI2 and ADX only): the low half is reduced on its own,
// (lo + m p)/2^384 <= p, then the high half (< p) is added.
inline Fp fp_redc_adx(const FpWide& t) {
    u64 t0 = t.l[0], t1 = t.l[1], t2 = t.l[2], t3 = t.l[3], t4 = t.l[4], t5 = t.l[5], t6 = 0, lo, hi;
    __asm__(
        "movq %[t0], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "movq %[t1], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "movq %[t2], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "movq %[t3], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "movq %[t4], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "movq %[t5], %%rdx\n\t"
        "imulq 48(%[p]), %%rdx\n\t"
        "xorl %k[lo], %k[lo]\n\t"
        "mulxq 0(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t5]\n\t"
        "adcxq %[hi], %[t6]\n\t"
        "mulxq 8(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t6]\n\t"
        "adcxq %[hi], %[t0]\n\t"
        "mulxq 16(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t0]\n\t"
        "adcxq %[hi], %[t1]\n\t"
        "mulxq 24(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t1]\n\t"
        "adcxq %[hi], %[t2]\n\t"
        "mulxq 32(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t2]\n\t"
        "adcxq %[hi], %[t3]\n\t"
        "mulxq 40(%[p]), %[lo], %[hi]\n\t"
        "adoxq %[lo], %[t3]\n\t"
        "adcxq %[hi], %[t4]\n\t"
        "movl $0, %k[lo]\n\t"
        "adoxq %[lo], %[t4]\n\t"
        : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [t4] "+r"(t4), [t5] "+r"(t5), [t6] "+r"(t6),
          [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [p] "r"(fpc::P_AND_INV), "m"(*(const u64(*)[7])fpc::P_AND_INV)
        : "rdx", "cc");
    const u64 low[6] = {t6, t0, t1, t2, t3, t4};
    u64 sum[6];
    u64 carry = 0;
    for (int i = 0; i < 6; ++i) {
        u128 s = (u128)low[i] + t.l[i + 6] + carry;
        sum[i] = (u64)s;
        carry = (u64)(s >> 64);
    }
    return fp_reduce_once(sum);
}
#endif

template <bool ADX>
static inline FpWide wide_mul(const u64 a[6], const u64 b[6]) {
#if defined(BLS12381_HAVE_ADX_CODE)
    if constexpr (ADX) return fp_mul_wide_adx(a, b);
#endif
    return fp_mul_wide(a, b);
}
template <bool ADX>
static inline Fp redc(const FpWide& t) {
#if defined(BLS12381_HAVE_ADX_CODE)
    if constexpr (ADX) return fp_redc_adx(t);
#endif
    return fp_redc(t);
}

template <bool ADX>
static Fp2 fp2_mul_impl(const Fp2& a, const Fp2& b) {
    const FpWide t0 = wide_mul<ADX>(a.c0.l, b.c0.l);
    const FpWide t1 = wide_mul<ADX>(a.c1.l, b.c1.l);
    // the sums stay below 2p < 2^382, unreduced
    u64 sa[6], sb[6];
    u64 ca = 0, cb = 0;
    for (int i = 0; i < 6; ++i) {
        u128 x = (u128)a.c0.l[i] + a.c1.l[i] + ca;
        sa[i] = (u64)x;
        ca = (u64)(x >> 64);
        u128 y = (u128)b.c0.l[i] + b.c1.l[i] + cb;
        sb[i] = (u64)y;
        cb = (u64)(y >> 64);
    }
    FpWide t2 = wide_mul<ADX>(sa, sb);
    // c1 = t2 - t0 - t1 = a0 b1 + a1 b0 >= 0, below 2p^2
    // c0 = t0 - t1, plus p * 2^384 when negative
    FpWide d;
    u64 b0 = 0, b1 = 0, b2 = 0;
    for (int i = 0; i < 12; ++i) {
        u128 x = (u128)t0.l[i] - t1.l[i] - b0;
        d.l[i] = (u64)x;
        b0 = (u64)(x >> 64) & 1;
        u128 y = (u128)t2.l[i] - t0.l[i] - b1;
        u64 y0 = (u64)y;
        b1 = (u64)(y >> 64) & 1;
        u128 z = (u128)y0 - t1.l[i] - b2;
        t2.l[i] = (u64)z;
        b2 = (u64)(z >> 64) & 1;
    }
    const u64 mask = 0 - b0;
    u64 c = 0;
    for (int i = 0; i < 6; ++i) {
        u128 x = (u128)d.l[i + 6] + (fpc::P[i] & mask) + c;
        d.l[i + 6] = (u64)x;
        c = (u64)(x >> 64);
    }
    return {redc<ADX>(d), redc<ADX>(t2)};
}

template <bool ADX>
static Fp2 fp2_sqr_impl(const Fp2& a) {
    // (a0 + a1)(a0 - a1 + p) and (a0 + a0) a1, unreduced operands below 2p
    u64 s[6], d[6], dbl[6];
    u64 cs = 0, bd = 0, cd = 0, c2 = 0;
    for (int i = 0; i < 6; ++i) {
        u128 x = (u128)a.c0.l[i] + a.c1.l[i] + cs;
        s[i] = (u64)x;
        cs = (u64)(x >> 64);
        u128 y = (u128)a.c0.l[i] + fpc::P[i] + cd;
        cd = (u64)(y >> 64);
        u128 z = (u128)(u64)y - a.c1.l[i] - bd;
        d[i] = (u64)z;
        bd = (u64)(z >> 64) & 1;
        u128 w = (u128)a.c0.l[i] + a.c0.l[i] + c2;
        dbl[i] = (u64)w;
        c2 = (u64)(w >> 64);
    }
    return {redc<ADX>(wide_mul<ADX>(s, d)), redc<ADX>(wide_mul<ADX>(dbl, a.c1.l))};
}

Fp2 fp2_mul(const Fp2& a, const Fp2& b) { return fp_use_adx ? fp2_mul_impl<true>(a, b) : fp2_mul_impl<false>(a, b); }
Fp2 fp2_sqr(const Fp2& a) { return fp_use_adx ? fp2_sqr_impl<true>(a) : fp2_sqr_impl<false>(a); }
Fp2 fp2_mul_portable(const Fp2& a, const Fp2& b) { return fp2_mul_impl<false>(a, b); }
Fp2 fp2_sqr_portable(const Fp2& a) { return fp2_sqr_impl<false>(a); }

Fp2 fp2_inv(const Fp2& a) {
    const Fp n = fp_inv(fp_add(fp_sqr(a.c0), fp_sqr(a.c1)));
    return {fp_mul(a.c0, n), fp_neg(fp_mul(a.c1, n))};
}

Fp2 fp2_pow(const Fp2& a, const u64* e, int limbs) {
    Fp2 r = FP2_ONE;
    for (int i = limbs * 64 - 1; i >= 0; --i) {
        r = fp2_sqr(r);
        if ((e[i / 64] >> (i % 64)) & 1) r = fp2_mul(r, a);
    }
    return r;
}

bool fp2_is_square(const Fp2& a) { return fp_is_square(fp_add(fp_sqr(a.c0), fp_sqr(a.c1))); }

Fp2 fp2_inv_vartime(const Fp2& a) {
    const Fp n = fp_inv_vartime(fp_add(fp_sqr(a.c0), fp_sqr(a.c1)));
    return {fp_mul(a.c0, n), fp_neg(fp_mul(a.c1, n))};
}

// Square root through the norm: for a = a0 + a1 u with norm n = a0^2 + a1^2,
// x0^2 = (a0 +- sqrt(n))/2 and x1 = a1/(2 x0). One exponentiation
// s = t^((p-3)/4) of t = (a0 + sqrt(n))/2 gives s t = sqrt(+-t), its inverse
// and the sign at once; when t is not a square the other root is a1/(2 s t).
bool fp2_sqrt(Fp2& r, const Fp2& a) {
    if (fp_is_zero(a.c1)) {
        Fp s;
        if (fp_sqrt(s, a.c0)) {
            r = {s, Fp{}};
            return true;
        }
        if (fp_sqrt(s, fp_neg(a.c0))) {
            r = {Fp{}, s};
            return true;
        }
        return false;
    }
    Fp n;
    if (!fp_sqrt(n, fp_add(fp_sqr(a.c0), fp_sqr(a.c1)))) return false;
    const Fp t = fp_half(fp_add(a.c0, n));
    const Fp s = fp_pow_window(t, P_MINUS_3_DIV_4);
    const Fp x0 = fp_mul(s, t);
    const Fp chi = fp_mul(x0, s);  // t^((p-1)/2) = +-1
    const bool square = fp_eq(chi, fpc::ONE);
    const Fp inv_x0 = square ? s : fp_neg(s);
    const Fp y = fp_half(fp_mul(a.c1, inv_x0));  // a1 / (2 x0)
    r = square ? Fp2{x0, y} : Fp2{y, x0};
    return fp2_eq(fp2_sqr(r), a);
}

bool fp2_sgn0(const Fp2& a) {
    const bool sign0 = fp_sgn0(a.c0);
    const bool zero0 = fp_is_zero(a.c0);
    const bool sign1 = fp_sgn0(a.c1);
    return sign0 || (zero0 && sign1);
}

bool fp2_lexicographically_largest(const Fp2& a) {
    if (!fp_is_zero(a.c1)) return fp_lexicographically_largest(a.c1);
    return fp_lexicographically_largest(a.c0);
}

// ---------------------------------------------------------------- Fp6

Fp6 fp6_add(const Fp6& a, const Fp6& b) { return {fp2_add(a.c0, b.c0), fp2_add(a.c1, b.c1), fp2_add(a.c2, b.c2)}; }
Fp6 fp6_sub(const Fp6& a, const Fp6& b) { return {fp2_sub(a.c0, b.c0), fp2_sub(a.c1, b.c1), fp2_sub(a.c2, b.c2)}; }
static Fp6 fp6_neg(const Fp6& a) { return {fp2_neg(a.c0), fp2_neg(a.c1), fp2_neg(a.c2)}; }

Fp6 fp6_mul(const Fp6& a, const Fp6& b) {
    const Fp2 t0 = fp2_mul(a.c0, b.c0);
    const Fp2 t1 = fp2_mul(a.c1, b.c1);
    const Fp2 t2 = fp2_mul(a.c2, b.c2);
    const Fp2 s12 = fp2_sub(fp2_sub(fp2_mul(fp2_add(a.c1, a.c2), fp2_add(b.c1, b.c2)), t1), t2);
    const Fp2 s01 = fp2_sub(fp2_sub(fp2_mul(fp2_add(a.c0, a.c1), fp2_add(b.c0, b.c1)), t0), t1);
    const Fp2 s02 = fp2_sub(fp2_sub(fp2_mul(fp2_add(a.c0, a.c2), fp2_add(b.c0, b.c2)), t0), t2);
    return {fp2_add(fp2_mul_xi(s12), t0), fp2_add(s01, fp2_mul_xi(t2)), fp2_add(s02, t1)};
}

Fp6 fp6_mul_v(const Fp6& a) { return {fp2_mul_xi(a.c2), a.c0, a.c1}; }

Fp6 fp6_inv(const Fp6& a) {
    const Fp2 A = fp2_sub(fp2_sqr(a.c0), fp2_mul_xi(fp2_mul(a.c1, a.c2)));
    const Fp2 B = fp2_sub(fp2_mul_xi(fp2_sqr(a.c2)), fp2_mul(a.c0, a.c1));
    const Fp2 C = fp2_sub(fp2_sqr(a.c1), fp2_mul(a.c0, a.c2));
    const Fp2 F = fp2_add(fp2_mul(a.c0, A), fp2_mul_xi(fp2_add(fp2_mul(a.c2, B), fp2_mul(a.c1, C))));
    const Fp2 Fi = fp2_inv_vartime(F);  // only public values are inverted here
    return {fp2_mul(A, Fi), fp2_mul(B, Fi), fp2_mul(C, Fi)};
}

// (x0 + x1 v + x2 v^2)(a + b v)
static Fp6 fp6_mul_01(const Fp6& x, const Fp2& a, const Fp2& b) {
    const Fp2 t0 = fp2_mul(x.c0, a);
    const Fp2 t1 = fp2_mul(x.c1, b);
    const Fp2 c0 = fp2_add(t0, fp2_mul_xi(fp2_mul(x.c2, b)));
    const Fp2 c1 = fp2_sub(fp2_sub(fp2_mul(fp2_add(x.c0, x.c1), fp2_add(a, b)), t0), t1);
    const Fp2 c2 = fp2_add(t1, fp2_mul(x.c2, a));
    return {c0, c1, c2};
}

// (x0 + x1 v + x2 v^2)(b v)
static Fp6 fp6_mul_1(const Fp6& x, const Fp2& b) {
    return {fp2_mul_xi(fp2_mul(x.c2, b)), fp2_mul(x.c0, b), fp2_mul(x.c1, b)};
}

// ---------------------------------------------------------------- Fp12

Fp12 fp12_one() { return {{FP2_ONE, {}, {}}, {}}; }

bool fp12_eq(const Fp12& a, const Fp12& b) {
    return fp2_eq(a.c0.c0, b.c0.c0) && fp2_eq(a.c0.c1, b.c0.c1) && fp2_eq(a.c0.c2, b.c0.c2) &&
           fp2_eq(a.c1.c0, b.c1.c0) && fp2_eq(a.c1.c1, b.c1.c1) && fp2_eq(a.c1.c2, b.c1.c2);
}

bool fp12_is_one(const Fp12& a) { return fp12_eq(a, fp12_one()); }

Fp12 fp12_mul(const Fp12& a, const Fp12& b) {
    const Fp6 t0 = fp6_mul(a.c0, b.c0);
    const Fp6 t1 = fp6_mul(a.c1, b.c1);
    const Fp6 c1 = fp6_sub(fp6_sub(fp6_mul(fp6_add(a.c0, a.c1), fp6_add(b.c0, b.c1)), t0), t1);
    return {fp6_add(t0, fp6_mul_v(t1)), c1};
}

Fp12 fp12_sqr(const Fp12& a) {
    const Fp6 t = fp6_mul(a.c0, a.c1);
    // (a0 + a1)(a0 + v a1) = a0^2 + v a1^2 + (1 + v) a0 a1
    const Fp6 m = fp6_mul(fp6_add(a.c0, a.c1), fp6_add(a.c0, fp6_mul_v(a.c1)));
    const Fp6 c0 = fp6_sub(fp6_sub(m, t), fp6_mul_v(t));
    return {c0, fp6_add(t, t)};
}

Fp12 fp12_conj(const Fp12& a) { return {a.c0, fp6_neg(a.c1)}; }

Fp12 fp12_inv(const Fp12& a) {
    const Fp6 d = fp6_sub(fp6_mul(a.c0, a.c0), fp6_mul_v(fp6_mul(a.c1, a.c1)));
    const Fp6 di = fp6_inv(d);
    return {fp6_mul(a.c0, di), fp6_neg(fp6_mul(a.c1, di))};
}

Fp12 fp12_frob(const Fp12& a) {
    // coefficient of w^i: 0 -> c0.c0, 1 -> c1.c0, 2 -> c0.c1, 3 -> c1.c1, 4 -> c0.c2, 5 -> c1.c2
    Fp12 r;
    r.c0.c0 = fp2_conj(a.c0.c0);
    r.c1.c0 = fp2_mul(fp2_conj(a.c1.c0), FROB_GAMMA[1]);
    r.c0.c1 = fp2_mul(fp2_conj(a.c0.c1), FROB_GAMMA[2]);
    r.c1.c1 = fp2_mul(fp2_conj(a.c1.c1), FROB_GAMMA[3]);
    r.c0.c2 = fp2_mul(fp2_conj(a.c0.c2), FROB_GAMMA[4]);
    r.c1.c2 = fp2_mul(fp2_conj(a.c1.c2), FROB_GAMMA[5]);
    return r;
}

Fp12 fp12_mul_line(const Fp12& f, const Fp2& l0, const Fp2& l2, const Fp2& l3) {
    // line = L0 + L1 w with L0 = l0 + l2 v, L1 = l3 v
    const Fp6 t0 = fp6_mul_01(f.c0, l0, l2);
    const Fp6 t1 = fp6_mul_1(f.c1, l3);
    const Fp6 s = fp6_mul_01(fp6_add(f.c0, f.c1), l0, fp2_add(l2, l3));
    return {fp6_add(t0, fp6_mul_v(t1)), fp6_sub(fp6_sub(s, t0), t1)};
}

// Granger-Scott: view Fp12 as Fp4[w]/(w^3 - s), s = w^3, Fp4 = Fp2[s]/(s^2 - xi).
// For a = A0 + A1 w + A2 w^2 in the cyclotomic subgroup:
//   a^2 = (3 A0^2 - 2 conj(A0)) + (3 s A2^2 + 2 conj(A1)) w + (3 A1^2 - 2 conj(A2)) w^2
Fp12 fp12_cyclotomic_sqr(const Fp12& a) {
    // A0 = (c0.c0, c1.c1), A1 = (c1.c0, c0.c2), A2 = (c0.c1, c1.c2)
    auto fp4_sqr = [](const Fp2& x, const Fp2& y, Fp2& rx, Fp2& ry) {
        const Fp2 x2 = fp2_sqr(x);
        const Fp2 y2 = fp2_sqr(y);
        rx = fp2_add(x2, fp2_mul_xi(y2));
        ry = fp2_sub(fp2_sub(fp2_sqr(fp2_add(x, y)), x2), y2);
    };
    Fp2 t0x, t0y, t1x, t1y, t2x, t2y;
    fp4_sqr(a.c0.c0, a.c1.c1, t0x, t0y);  // A0^2
    fp4_sqr(a.c1.c0, a.c0.c2, t1x, t1y);  // A1^2
    fp4_sqr(a.c0.c1, a.c1.c2, t2x, t2y);  // A2^2
    // s * A2^2 = s (x + y s) = xi y + x s
    const Fp2 s2x = fp2_mul_xi(t2y);
    const Fp2 s2y = t2x;

    auto three_minus_two = [](const Fp2& t, const Fp2& c) {  // 3t - 2c
        return fp2_add(fp2_dbl(fp2_sub(t, c)), t);
    };
    auto three_plus_two = [](const Fp2& t, const Fp2& c) {  // 3t + 2c
        return fp2_add(fp2_dbl(fp2_add(t, c)), t);
    };
    Fp12 r;
    // new A0 = 3 A0^2 - 2 conj(A0); conj(x + y s) = x - y s
    r.c0.c0 = three_minus_two(t0x, a.c0.c0);
    r.c1.c1 = three_plus_two(t0y, a.c1.c1);
    // new A1 = 3 s A2^2 + 2 conj(A1)
    r.c1.c0 = three_plus_two(s2x, a.c1.c0);
    r.c0.c2 = three_minus_two(s2y, a.c0.c2);
    // new A2 = 3 A1^2 - 2 conj(A2)
    r.c0.c1 = three_minus_two(t1x, a.c0.c1);
    r.c1.c2 = three_plus_two(t1y, a.c1.c2);
    return r;
}

Fp12 fp12_pow(const Fp12& a, const u64* e, int limbs) {
    Fp12 r = fp12_one();
    for (int i = limbs * 64 - 1; i >= 0; --i) {
        r = fp12_sqr(r);
        if ((e[i / 64] >> (i % 64)) & 1) r = fp12_mul(r, a);
    }
    return r;
}

}  // namespace bls12381
