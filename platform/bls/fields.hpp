// Field arithmetic of BLS12-381: the base field Fp (Montgomery form, six
// 64-bit limbs) and the tower Fp2 = Fp[u]/(u^2+1), Fp6 = Fp2[v]/(v^3-(u+1)),
// Fp12 = Fp6[w]/(w^2-v).
//
// Every Fp operation here runs in time independent of the values (masks, no
// branches on data), so they may be used on secret-dependent values. Only
// functions marked "vartime" branch on their inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bls12381 {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

struct Fp {
    u64 l[6];
};

namespace fpc {
inline constexpr u64 P[6] = {0xb9feffffffffaaabULL, 0x1eabfffeb153ffffULL, 0x6730d2a0f6b0f624ULL,
                             0x64774b84f38512bfULL, 0x4b1ba7b6434bacd7ULL, 0x1a0111ea397fe69aULL};
// -p^-1 mod 2^64
inline constexpr u64 P_INV = 0x89f3fffcfffcfffdULL;
// p and -p^-1 together, for the assembly
alignas(64) inline constexpr u64 P_AND_INV[7] = {P[0], P[1], P[2], P[3], P[4], P[5], P_INV};
// 2^384 mod p (one in Montgomery form) and 2^768 mod p (to enter Montgomery form)
inline constexpr Fp ONE = {{0x760900000002fffdULL, 0xebf4000bc40c0002ULL, 0x5f48985753c758baULL,
                            0x77ce585370525745ULL, 0x5c071a97a256ec6dULL, 0x15f65ec3fa80e493ULL}};
inline constexpr Fp R2 = {{0xf4df1f341c341746ULL, 0x0a76e6a609d104f1ULL, 0x8de5476c4c95b6d5ULL,
                           0x67eb88a9939d83c0ULL, 0x9a793e85b519952dULL, 0x11988fe592cae3aaULL}};
}  // namespace fpc

// ---------------------------------------------------------------- Fp

#if defined(__x86_64__)
// Subtracts p when a (< 2p) is not below p, with cmov (see fp_add_x86).
inline Fp fp_reduce_once_x86(const u64 a[6]) {
    Fp r;
    u64 r0, r1, r2, r3, r4, r5;
    // volatile: the result leaves through memory only
    __asm__ volatile(
        "movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "movq 32(%[a]), %[r4]\n\t"
        "movq 40(%[a]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        "subq 0(%[p]), %[r0]\n\t"
        "sbbq 8(%[p]), %[r1]\n\t"
        "sbbq 16(%[p]), %[r2]\n\t"
        "sbbq 24(%[p]), %[r3]\n\t"
        "sbbq 32(%[p]), %[r4]\n\t"
        "sbbq 40(%[p]), %[r5]\n\t"
        "cmovcq 0(%[o]), %[r0]\n\t"
        "cmovcq 8(%[o]), %[r1]\n\t"
        "cmovcq 16(%[o]), %[r2]\n\t"
        "cmovcq 24(%[o]), %[r3]\n\t"
        "cmovcq 32(%[o]), %[r4]\n\t"
        "cmovcq 40(%[o]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5)
        : [a] "r"(a), [p] "r"(fpc::P), [o] "r"(r.l)
        : "cc", "memory");
    return r;
}
#endif

// Subtracts p when a (< 2p) is not below p; constant time.
constexpr Fp fp_reduce_once_portable(const u64 a[6]) {
    Fp s{};
    u64 borrow = 0;
    for (int i = 0; i < 6; ++i) {
        u128 d = (u128)a[i] - fpc::P[i] - borrow;
        s.l[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    // borrow set: a < p, keep a.
    const u64 mask = 0 - borrow;
    Fp r{};
    for (int i = 0; i < 6; ++i) r.l[i] = (a[i] & mask) | (s.l[i] & ~mask);
    return r;
}

constexpr Fp fp_reduce_once(const u64 a[6]) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) return fp_reduce_once_x86(a);
#endif
    return fp_reduce_once_portable(a);
}

// Portable sum and difference; the x86-64 paths below must agree with them.
constexpr Fp fp_add_portable(const Fp& a, const Fp& b) {
    u64 t[6]{};
    u64 carry = 0;
    for (int i = 0; i < 6; ++i) {
        u128 s = (u128)a.l[i] + b.l[i] + carry;
        t[i] = (u64)s;
        carry = (u64)(s >> 64);
    }
    // p < 2^382, so a + b never leaves six limbs.
    return fp_reduce_once(t);
}

constexpr Fp fp_sub_portable(const Fp& a, const Fp& b) {
    Fp r{};
    u64 borrow = 0;
    for (int i = 0; i < 6; ++i) {
        u128 d = (u128)a.l[i] - b.l[i] - borrow;
        r.l[i] = (u64)d;
        borrow = (u64)(d >> 64) & 1;
    }
    const u64 mask = 0 - borrow;
    u64 carry = 0;
    for (int i = 0; i < 6; ++i) {
        u128 s = (u128)r.l[i] + (fpc::P[i] & mask) + carry;
        r.l[i] = (u64)s;
        carry = (u64)(s >> 64);
    }
    return r;
}

#if defined(__x86_64__)
// The compiler's versions of these spill and vectorise the final selection
// through the stack, which stalls store forwarding; sums and differences are
// as frequent as products in the tower. cmov keeps them constant time.
inline Fp fp_add_x86(const Fp& a, const Fp& b) {
    Fp r;
    u64 r0, r1, r2, r3, r4, r5;
    // volatile: the result leaves through memory only
    __asm__ volatile(
        "movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "movq 32(%[a]), %[r4]\n\t"
        "movq 40(%[a]), %[r5]\n\t"
        "addq 0(%[b]), %[r0]\n\t"
        "adcq 8(%[b]), %[r1]\n\t"
        "adcq 16(%[b]), %[r2]\n\t"
        "adcq 24(%[b]), %[r3]\n\t"
        "adcq 32(%[b]), %[r4]\n\t"
        "adcq 40(%[b]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        "subq 0(%[p]), %[r0]\n\t"
        "sbbq 8(%[p]), %[r1]\n\t"
        "sbbq 16(%[p]), %[r2]\n\t"
        "sbbq 24(%[p]), %[r3]\n\t"
        "sbbq 32(%[p]), %[r4]\n\t"
        "sbbq 40(%[p]), %[r5]\n\t"
        // borrow: the sum was below p, keep it
        "cmovcq 0(%[o]), %[r0]\n\t"
        "cmovcq 8(%[o]), %[r1]\n\t"
        "cmovcq 16(%[o]), %[r2]\n\t"
        "cmovcq 24(%[o]), %[r3]\n\t"
        "cmovcq 32(%[o]), %[r4]\n\t"
        "cmovcq 40(%[o]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5)
        : [a] "r"(a.l), [b] "r"(b.l), [p] "r"(fpc::P), [o] "r"(r.l)
        : "cc", "memory");
    return r;
}

inline Fp fp_sub_x86(const Fp& a, const Fp& b) {
    Fp r;
    u64 r0, r1, r2, r3, r4, r5, m;
    // volatile: the result leaves through memory only
    __asm__ volatile(
        "movq 0(%[a]), %[r0]\n\t"
        "movq 8(%[a]), %[r1]\n\t"
        "movq 16(%[a]), %[r2]\n\t"
        "movq 24(%[a]), %[r3]\n\t"
        "movq 32(%[a]), %[r4]\n\t"
        "movq 40(%[a]), %[r5]\n\t"
        "subq 0(%[b]), %[r0]\n\t"
        "sbbq 8(%[b]), %[r1]\n\t"
        "sbbq 16(%[b]), %[r2]\n\t"
        "sbbq 24(%[b]), %[r3]\n\t"
        "sbbq 32(%[b]), %[r4]\n\t"
        "sbbq 40(%[b]), %[r5]\n\t"
        "sbbq %[m], %[m]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        "addq 0(%[p]), %[r0]\n\t"
        "adcq 8(%[p]), %[r1]\n\t"
        "adcq 16(%[p]), %[r2]\n\t"
        "adcq 24(%[p]), %[r3]\n\t"
        "adcq 32(%[p]), %[r4]\n\t"
        "adcq 40(%[p]), %[r5]\n\t"
        // no borrow: the plain difference stands
        "testq %[m], %[m]\n\t"
        "cmovzq 0(%[o]), %[r0]\n\t"
        "cmovzq 8(%[o]), %[r1]\n\t"
        "cmovzq 16(%[o]), %[r2]\n\t"
        "cmovzq 24(%[o]), %[r3]\n\t"
        "cmovzq 32(%[o]), %[r4]\n\t"
        "cmovzq 40(%[o]), %[r5]\n\t"
        "movq %[r0], 0(%[o])\n\t"
        "movq %[r1], 8(%[o])\n\t"
        "movq %[r2], 16(%[o])\n\t"
        "movq %[r3], 24(%[o])\n\t"
        "movq %[r4], 32(%[o])\n\t"
        "movq %[r5], 40(%[o])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
          [m] "=&r"(m)
        : [a] "r"(a.l), [b] "r"(b.l), [p] "r"(fpc::P), [o] "r"(r.l)
        : "cc", "memory");
    return r;
}
#endif

constexpr Fp fp_add(const Fp& a, const Fp& b) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) return fp_add_x86(a, b);
#endif
    return fp_add_portable(a, b);
}

constexpr Fp fp_sub(const Fp& a, const Fp& b) {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated()) return fp_sub_x86(a, b);
#endif
    return fp_sub_portable(a, b);
}

// Montgomery product a*b/2^384 mod p. The top limb of p is below 2^62, which
// lets the reduction skip the extra carry word.
constexpr Fp fp_mul_portable(const Fp& a, const Fp& b) {
    u64 t[6]{};
    for (int i = 0; i < 6; ++i) {
        u128 s = (u128)a.l[0] * b.l[i] + t[0];
        u64 A = (u64)(s >> 64);
        t[0] = (u64)s;
        const u64 m = t[0] * fpc::P_INV;
        u128 c = (u128)m * fpc::P[0] + t[0];
        u64 C = (u64)(c >> 64);
        for (int j = 1; j < 6; ++j) {
            s = (u128)a.l[j] * b.l[i] + t[j] + A;
            A = (u64)(s >> 64);
            c = (u128)m * fpc::P[j] + (u64)s + C;
            C = (u64)(c >> 64);
            t[j - 1] = (u64)c;
        }
        t[5] = C + A;
    }
    return fp_reduce_once(t);
}


#if defined(__x86_64__)
#define BLS12381_HAVE_ADX_CODE 1
// Montgomery product with MULX and the two carry chains of ADCX/ADOX; only
// called when the processor has BMI2 and ADX. Seven accumulator registers
// rotate by one per round; same bounds as fp_mul_portable.
inline Fp fp_mul_adx(const Fp& a, const Fp& b) {
    u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, lo, hi;
    __asm__(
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
        : [a] "r"(a.l), [b] "r"(b.l), [p] "r"(fpc::P_AND_INV), "m"(a), "m"(b),
          "m"(*(const u64(*)[7])fpc::P_AND_INV)
        : "rdx", "cc");
    // after six rounds the result starts at t6
    const u64 t[6] = {t6, t0, t1, t2, t3, t4};
    return fp_reduce_once(t);
}
#endif

// Set at start-up when the processor has BMI2 and ADX; false before that
// (static initialisers then take the portable path, with the same results).
extern const bool fp_use_adx;

constexpr Fp fp_mul(const Fp& a, const Fp& b) {
#if defined(BLS12381_HAVE_ADX_CODE)
    if (!std::is_constant_evaluated() && fp_use_adx) return fp_mul_adx(a, b);
#endif
    return fp_mul_portable(a, b);
}

constexpr Fp fp_sqr(const Fp& a) { return fp_mul(a, a); }
constexpr Fp fp_neg(const Fp& a) { return fp_sub(Fp{}, a); }
constexpr Fp fp_dbl(const Fp& a) { return fp_add(a, a); }

// a/2 mod p
constexpr Fp fp_half(const Fp& a) {
    const u64 mask = 0 - (a.l[0] & 1);
    u64 t[6]{};
    u64 carry = 0;
    for (int i = 0; i < 6; ++i) {
        u128 s = (u128)a.l[i] + (fpc::P[i] & mask) + carry;
        t[i] = (u64)s;
        carry = (u64)(s >> 64);
    }
    Fp r{};
    for (int i = 0; i < 5; ++i) r.l[i] = (t[i] >> 1) | (t[i + 1] << 63);
    r.l[5] = t[5] >> 1;
    return r;
}

// All-ones when a == 0, else zero.
constexpr u64 fp_is_zero_mask(const Fp& a) {
    u64 acc = 0;
    for (int i = 0; i < 6; ++i) acc |= a.l[i];
    return ((acc | (0 - acc)) >> 63) - 1;
}
constexpr bool fp_is_zero(const Fp& a) { return fp_is_zero_mask(a) != 0; }
constexpr bool fp_eq(const Fp& a, const Fp& b) {
    u64 acc = 0;
    for (int i = 0; i < 6; ++i) acc |= a.l[i] ^ b.l[i];
    return acc == 0;
}
// r = mask ? b : a
constexpr Fp fp_select(const Fp& a, const Fp& b, u64 mask) {
    Fp r{};
    for (int i = 0; i < 6; ++i) r.l[i] = (a.l[i] & ~mask) | (b.l[i] & mask);
    return r;
}

constexpr Fp fp_to_mont(const Fp& canonical) { return fp_mul(canonical, fpc::R2); }
constexpr Fp fp_from_mont(const Fp& a) {
    Fp one{{1, 0, 0, 0, 0, 0}};
    return fp_mul(a, one);
}

constexpr Fp fp_from_u64(u64 v) { return fp_to_mont(Fp{{v, 0, 0, 0, 0, 0}}); }

// Constant from a hex literal ("0x..." or "-0x..."), reduced into Montgomery form.
constexpr Fp fp_from_hex(const char* s) {
    bool neg = false;
    if (*s == '-') {
        neg = true;
        ++s;
    }
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    int n = 0;
    while (s[n]) ++n;
    Fp v{};
    for (int i = 0; i < n; ++i) {
        const char ch = s[n - 1 - i];
        u64 d = (ch >= '0' && ch <= '9') ? u64(ch - '0')
                : (ch >= 'a' && ch <= 'f') ? u64(ch - 'a' + 10)
                                           : u64(ch - 'A' + 10);
        v.l[i / 16] |= d << (4 * (i % 16));
    }
    Fp m = fp_to_mont(v);
    return neg ? fp_neg(m) : m;
}

// a^e for a public exponent e (little-endian limbs); time depends on e only.
constexpr Fp fp_pow(const Fp& a, const u64* e, int limbs) {
    Fp r = fpc::ONE;
    for (int i = limbs * 64 - 1; i >= 0; --i) {
        r = fp_sqr(r);
        if ((e[i / 64] >> (i % 64)) & 1) r = fp_mul(r, a);
    }
    return r;
}

Fp fp_inv(const Fp& a);  // a^(p-2); 0 maps to 0
Fp fp_inv_vartime(const Fp& a);  // public values only; 0 maps to 0
// Square root when a is a square (returns true), else false; r is then garbage.
bool fp_sqrt(Fp& r, const Fp& a);
bool fp_is_square(const Fp& a);  // includes zero
// Canonical big-endian bytes.
void fp_to_bytes(unsigned char out[48], const Fp& a);
// Fails when the value is not below p.
bool fp_from_bytes(Fp& r, const unsigned char in[48]);
// Parity of the canonical value (sgn0 of hash-to-curve).
inline bool fp_sgn0(const Fp& a) { return fp_from_mont(a).l[0] & 1; }
// Canonical value greater than (p-1)/2.
bool fp_lexicographically_largest(const Fp& a);

// Double-width values for lazy reduction.
struct FpWide {
    u64 l[12];
};

inline FpWide fp_mul_wide(const u64 a[6], const u64 b[6]) {
    FpWide r;
    u64 c = 0;
    for (int j = 0; j < 6; ++j) {
        u128 s = (u128)a[0] * b[j] + c;
        r.l[j] = (u64)s;
        c = (u64)(s >> 64);
    }
    r.l[6] = c;
    for (int i = 1; i < 6; ++i) {
        c = 0;
        for (int j = 0; j < 6; ++j) {
            u128 s = (u128)a[i] * b[j] + r.l[i + j] + c;
            r.l[i + j] = (u64)s;
            c = (u64)(s >> 64);
        }
        r.l[i + 6] = c;
    }
    return r;
}

// Montgomery reduction of t < p * 2^384.
inline Fp fp_redc(FpWide t) {
    u64 carry2 = 0;
    for (int i = 0; i < 6; ++i) {
        const u64 m = t.l[i] * fpc::P_INV;
        u64 c = 0;
        for (int j = 0; j < 6; ++j) {
            u128 s = (u128)m * fpc::P[j] + t.l[i + j] + c;
            t.l[i + j] = (u64)s;
            c = (u64)(s >> 64);
        }
        u128 s = (u128)t.l[i + 6] + c + carry2;
        t.l[i + 6] = (u64)s;
        carry2 = (u64)(s >> 64);
    }
    return fp_reduce_once(t.l + 6);
}

// ---------------------------------------------------------------- Fp2

struct Fp2 {
    Fp c0, c1;
};

constexpr Fp2 fp2_from_hex(const char* a, const char* b) { return {fp_from_hex(a), fp_from_hex(b)}; }
inline constexpr Fp2 FP2_ONE = {fpc::ONE, Fp{}};

constexpr Fp2 fp2_add(const Fp2& a, const Fp2& b) { return {fp_add(a.c0, b.c0), fp_add(a.c1, b.c1)}; }
constexpr Fp2 fp2_sub(const Fp2& a, const Fp2& b) { return {fp_sub(a.c0, b.c0), fp_sub(a.c1, b.c1)}; }
constexpr Fp2 fp2_neg(const Fp2& a) { return {fp_neg(a.c0), fp_neg(a.c1)}; }
constexpr Fp2 fp2_dbl(const Fp2& a) { return {fp_dbl(a.c0), fp_dbl(a.c1)}; }
constexpr Fp2 fp2_half(const Fp2& a) { return {fp_half(a.c0), fp_half(a.c1)}; }
constexpr Fp2 fp2_conj(const Fp2& a) { return {a.c0, fp_neg(a.c1)}; }
// Karatsuba with the three products kept at double width and two reductions
// instead of three.
Fp2 fp2_mul(const Fp2& a, const Fp2& b);
Fp2 fp2_sqr(const Fp2& a);
// The same without the BMI2/ADX code, for comparison in tests.
Fp2 fp2_mul_portable(const Fp2& a, const Fp2& b);
Fp2 fp2_sqr_portable(const Fp2& a);
constexpr Fp2 fp2_mul_fp(const Fp2& a, const Fp& b) { return {fp_mul(a.c0, b), fp_mul(a.c1, b)}; }
// times xi = u + 1
constexpr Fp2 fp2_mul_xi(const Fp2& a) { return {fp_sub(a.c0, a.c1), fp_add(a.c0, a.c1)}; }
constexpr bool fp2_is_zero(const Fp2& a) { return fp_is_zero(a.c0) && fp_is_zero(a.c1); }
constexpr u64 fp2_is_zero_mask(const Fp2& a) { return fp_is_zero_mask(a.c0) & fp_is_zero_mask(a.c1); }
constexpr bool fp2_eq(const Fp2& a, const Fp2& b) {
    u64 acc = 0;
    for (int i = 0; i < 6; ++i) acc |= (a.c0.l[i] ^ b.c0.l[i]) | (a.c1.l[i] ^ b.c1.l[i]);
    return acc == 0;
}
constexpr Fp2 fp2_select(const Fp2& a, const Fp2& b, u64 mask) {
    return {fp_select(a.c0, b.c0, mask), fp_select(a.c1, b.c1, mask)};
}

Fp2 fp2_inv(const Fp2& a);
Fp2 fp2_inv_vartime(const Fp2& a);  // public values only
bool fp2_sqrt(Fp2& r, const Fp2& a);  // vartime
bool fp2_is_square(const Fp2& a);
bool fp2_sgn0(const Fp2& a);
bool fp2_lexicographically_largest(const Fp2& a);
Fp2 fp2_pow(const Fp2& a, const u64* e, int limbs);

// ---------------------------------------------------------------- Fp6, Fp12

struct Fp6 {
    Fp2 c0, c1, c2;
};
struct Fp12 {
    Fp6 c0, c1;
};

Fp6 fp6_add(const Fp6& a, const Fp6& b);
Fp6 fp6_sub(const Fp6& a, const Fp6& b);
Fp6 fp6_mul(const Fp6& a, const Fp6& b);
Fp6 fp6_mul_v(const Fp6& a);
Fp6 fp6_inv(const Fp6& a);  // variable time

Fp12 fp12_one();
bool fp12_eq(const Fp12& a, const Fp12& b);
bool fp12_is_one(const Fp12& a);
Fp12 fp12_mul(const Fp12& a, const Fp12& b);
Fp12 fp12_sqr(const Fp12& a);
Fp12 fp12_conj(const Fp12& a);
Fp12 fp12_inv(const Fp12& a);  // variable time
Fp12 fp12_frob(const Fp12& a);  // a^p
// Multiplication by a line value with only the coefficients of 1, w^2, w^3 set.
Fp12 fp12_mul_line(const Fp12& f, const Fp2& l0, const Fp2& l2, const Fp2& l3);
// Squaring valid only in the cyclotomic subgroup (after the easy part of the
// final exponentiation).
Fp12 fp12_cyclotomic_sqr(const Fp12& a);
// Generic exponentiation by a public exponent (used by tests).
Fp12 fp12_pow(const Fp12& a, const u64* e, int limbs);

}  // namespace bls12381
