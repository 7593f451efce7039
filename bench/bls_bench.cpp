// BLS12-381: the costs of the signature operations (target for verify: 2 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "platform/bls/bls12381.h"
#include "platform/bls/hash_to_curve.hpp"
#include "platform/bls/pairing.hpp"

namespace {

struct Fixture {
    unsigned char sk[32], pk[48], sig[96], msg[32];
    Fixture() {
        std::array<unsigned char, 32> ikm;
        for (int i = 0; i < 32; ++i) ikm[i] = (unsigned char)(i * 7 + 1);
        for (int i = 0; i < 32; ++i) msg[i] = (unsigned char)(i * 13 + 5);
        bls12381_keygen(ikm.data(), ikm.size(), sk);
        bls12381_public_key(sk, pk);
        bls12381_sign(sk, msg, sig);
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_BLS_Verify(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bls12381_verify(f.pk, f.sig, f.msg));
}
BENCHMARK(BM_BLS_Verify)->Unit(benchmark::kMicrosecond);

void BM_BLS_Sign(benchmark::State& state) {
    const Fixture& f = fixture();
    unsigned char sig[96];
    for (auto _ : state) benchmark::DoNotOptimize(bls12381_sign(f.sk, f.msg, sig));
}
BENCHMARK(BM_BLS_Sign)->Unit(benchmark::kMicrosecond);

// Seed to secret key, and secret key to public key.
void BM_BLS_Keygen(benchmark::State& state) {
    std::array<unsigned char, 32> ikm{};
    unsigned char sk[32];
    for (auto _ : state) {
        ++ikm[0];
        benchmark::DoNotOptimize(bls12381_keygen(ikm.data(), ikm.size(), sk));
    }
}
BENCHMARK(BM_BLS_Keygen)->Unit(benchmark::kMicrosecond);

void BM_BLS_PublicKey(benchmark::State& state) {
    const Fixture& f = fixture();
    unsigned char pk[48];
    for (auto _ : state) benchmark::DoNotOptimize(bls12381_public_key(f.sk, pk));
}
BENCHMARK(BM_BLS_PublicKey)->Unit(benchmark::kMicrosecond);

void BM_BLS_HashToG2(benchmark::State& state) {
    const Fixture& f = fixture();
    static const char dst[] = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";
    for (auto _ : state) {
        auto p = bls12381::hash_to_g2(f.msg, 32, reinterpret_cast<const unsigned char*>(dst), sizeof dst - 1);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_BLS_HashToG2)->Unit(benchmark::kMicrosecond);

void BM_BLS_PublicKeyValid(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bls12381_public_key_valid(f.pk));
}
BENCHMARK(BM_BLS_PublicKeyValid)->Unit(benchmark::kMicrosecond);

void BM_BLS_SignatureValid(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(bls12381_signature_valid(f.sig));
}
BENCHMARK(BM_BLS_SignatureValid)->Unit(benchmark::kMicrosecond);

// Two Miller loops and one final exponentiation, the core of a verification.
void BM_BLS_PairingCheck(benchmark::State& state) {
    using namespace bls12381;
    const G1 g1 = g1_generator();
    const G2 g2 = g2_generator();
    const G1Affine p[2] = {g1_to_affine(g1), g1_to_affine(g1_neg(g1))};
    const G2Affine q[2] = {g2_to_affine(g2), g2_to_affine(g2)};
    const bool skip[2] = {false, false};
    for (auto _ : state) benchmark::DoNotOptimize(final_exponentiation(miller_loop(p, q, skip, 2)));
}
BENCHMARK(BM_BLS_PairingCheck)->Unit(benchmark::kMicrosecond);

void BM_BLS_FpMul(benchmark::State& state) {
    using namespace bls12381;
    Fp a = fp_from_u64(3), b = fp_from_u64(5);
    for (auto _ : state) {
        a = fp_mul(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_FpMul);

}  // namespace

namespace {

// Per-stage costs, to see where a verification spends its time.
bls12381::Fp12 bench_fp12() {
    using namespace bls12381;
    Fp12 a{};
    Fp* c = &a.c0.c0.c0;
    for (int i = 0; i < 12; ++i) c[i] = fp_from_u64(1000 + 17 * i);
    return a;
}

void BM_BLS_Fp2Mul(benchmark::State& state) {
    using namespace bls12381;
    Fp2 a{fp_from_u64(3), fp_from_u64(7)}, b{fp_from_u64(5), fp_from_u64(11)};
    for (auto _ : state) {
        a = fp2_mul(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_Fp2Mul);

void BM_BLS_Fp12Mul(benchmark::State& state) {
    using namespace bls12381;
    Fp12 a = bench_fp12();
    const Fp12 b = fp12_frob(a);
    for (auto _ : state) {
        a = fp12_mul(a, b);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_Fp12Mul);

void BM_BLS_Fp12Sqr(benchmark::State& state) {
    using namespace bls12381;
    Fp12 a = bench_fp12();
    for (auto _ : state) {
        a = fp12_sqr(a);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_Fp12Sqr);

void BM_BLS_Fp12CyclotomicSqr(benchmark::State& state) {
    using namespace bls12381;
    Fp12 a = bench_fp12();
    for (auto _ : state) {
        a = fp12_cyclotomic_sqr(a);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_Fp12CyclotomicSqr);

void BM_BLS_Fp12MulLine(benchmark::State& state) {
    using namespace bls12381;
    Fp12 a = bench_fp12();
    const Fp2 l0{fp_from_u64(3), fp_from_u64(7)}, l2{fp_from_u64(5), fp_from_u64(11)}, l3{fp_from_u64(9), fp_from_u64(2)};
    for (auto _ : state) {
        a = fp12_mul_line(a, l0, l2, l3);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_Fp12MulLine);

void BM_BLS_MillerLoop(benchmark::State& state) {
    using namespace bls12381;
    const G1 g1 = g1_generator();
    const G2 g2 = g2_generator();
    const G1Affine p[2] = {g1_to_affine(g1), g1_to_affine(g1_neg(g1))};
    const G2Affine q[2] = {g2_to_affine(g2), g2_to_affine(g2)};
    const bool skip[2] = {false, false};
    for (auto _ : state) benchmark::DoNotOptimize(miller_loop(p, q, skip, 2));
}
BENCHMARK(BM_BLS_MillerLoop)->Unit(benchmark::kMicrosecond);

void BM_BLS_FinalExponentiation(benchmark::State& state) {
    using namespace bls12381;
    const Fp12 a = bench_fp12();
    for (auto _ : state) benchmark::DoNotOptimize(final_exponentiation(a));
}
BENCHMARK(BM_BLS_FinalExponentiation)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

void BM_BLS_FpInvVartime(benchmark::State& state) {
    using namespace bls12381;
    Fp a = fp_from_u64(123456789);
    for (auto _ : state) {
        a = fp_add(fp_inv_vartime(a), fpc::ONE);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_FpInvVartime)->Unit(benchmark::kMicrosecond);

void BM_BLS_FpInv(benchmark::State& state) {
    using namespace bls12381;
    Fp a = fp_from_u64(123456789);
    for (auto _ : state) {
        a = fp_add(fp_inv(a), fpc::ONE);
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_BLS_FpInv)->Unit(benchmark::kMicrosecond);

}  // namespace
