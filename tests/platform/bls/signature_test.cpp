// The signature scheme through its C interface and the C++ value types.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "bls_test_support.hpp"
#include "platform/bls/bls.hpp"
#include "platform/bls/bls12381.h"

using bls_test::hex;
using bls_test::unhex;

namespace {

struct SignatureVectors : ::testing::Test {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = bls_test::load_vectors(parser, "bls12_381_signatures.json");
};

TEST_F(SignatureVectors, KeysAndSignaturesMatch) {
    int count = 0;
    for (simdjson::dom::element v : doc["vectors"].get_array()) {
        SCOPED_TRACE(count);
        const auto ikm = unhex(std::string_view(v["ikm"]));
        const auto sk = unhex(std::string_view(v["secret_key"]));
        const auto pk = unhex(std::string_view(v["public_key"]));
        const auto msg = unhex(std::string_view(v["message"]));
        const auto sig = unhex(std::string_view(v["signature"]));

        unsigned char out_sk[32], out_pk[48], out_sig[96];
        ASSERT_EQ(bls12381_keygen(ikm.data(), ikm.size(), out_sk), 1);
        EXPECT_EQ(hex(out_sk, 32), std::string_view(v["secret_key"]));
        ASSERT_EQ(bls12381_public_key(sk.data(), out_pk), 1);
        EXPECT_EQ(hex(out_pk, 48), std::string_view(v["public_key"]));
        ASSERT_EQ(bls12381_sign(sk.data(), msg.data(), out_sig), 1);
        EXPECT_EQ(hex(out_sig, 96), std::string_view(v["signature"]));
        EXPECT_EQ(bls12381_public_key_valid(pk.data()), 1);
        EXPECT_EQ(bls12381_signature_valid(sig.data()), 1);
        EXPECT_EQ(bls12381_verify(pk.data(), sig.data(), msg.data()), 1);
        ++count;
    }
    EXPECT_EQ(count, 8);
}

TEST_F(SignatureVectors, InvalidCasesAreRefused) {
    int count = 0;
    for (simdjson::dom::element v : doc["invalid"].get_array()) {
        SCOPED_TRACE(std::string_view(v["case"]));
        const auto pk = unhex(std::string_view(v["public_key"]));
        const auto msg = unhex(std::string_view(v["message"]));
        const auto sig = unhex(std::string_view(v["signature"]));
        EXPECT_EQ(bls12381_verify(pk.data(), sig.data(), msg.data()), 0);
        ++count;
    }
    EXPECT_EQ(count, 7);
}

std::array<unsigned char, 32> random_bytes32(std::mt19937_64& rng) {
    std::array<unsigned char, 32> b;
    for (auto& c : b) c = (unsigned char)rng();
    return b;
}

// Fresh keys sign and verify; any change to the message, the signature or the
// key makes verification fail.
TEST(Signature, RandomRoundTripsAndTampering) {
    std::mt19937_64 rng(20261216);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const auto ikm = random_bytes32(rng);
        const auto msg = random_bytes32(rng);
        unsigned char sk[32], pk[48], sig[96];
        ASSERT_EQ(bls12381_keygen(ikm.data(), ikm.size(), sk), 1);
        ASSERT_EQ(bls12381_public_key(sk, pk), 1);
        ASSERT_EQ(bls12381_sign(sk, msg.data(), sig), 1);
        ASSERT_EQ(bls12381_verify(pk, sig, msg.data()), 1);

        auto other_msg = msg;
        other_msg[rng() % 32] ^= (unsigned char)(1u << (rng() % 8));
        EXPECT_EQ(bls12381_verify(pk, sig, other_msg.data()), 0);

        unsigned char bad_sig[96];
        std::memcpy(bad_sig, sig, 96);
        bad_sig[1 + rng() % 95] ^= (unsigned char)(1u << (rng() % 8));
        EXPECT_EQ(bls12381_verify(pk, bad_sig, msg.data()), 0);
        // the sign flag picks the other square root: a valid point, wrong signature
        std::memcpy(bad_sig, sig, 96);
        bad_sig[0] ^= 0x20;
        EXPECT_EQ(bls12381_verify(pk, bad_sig, msg.data()), 0);

        unsigned char bad_pk[48];
        std::memcpy(bad_pk, pk, 48);
        bad_pk[0] ^= 0x20;
        EXPECT_EQ(bls12381_verify(bad_pk, sig, msg.data()), 0);
        std::memcpy(bad_pk, pk, 48);
        bad_pk[1 + rng() % 47] ^= (unsigned char)(1u << (rng() % 8));
        EXPECT_EQ(bls12381_verify(bad_pk, sig, msg.data()), 0);

        // another key's signature on the same message
        const auto ikm2 = random_bytes32(rng);
        unsigned char sk2[32], sig2[96];
        ASSERT_EQ(bls12381_keygen(ikm2.data(), ikm2.size(), sk2), 1);
        ASSERT_EQ(bls12381_sign(sk2, msg.data(), sig2), 1);
        EXPECT_EQ(bls12381_verify(pk, sig2, msg.data()), 0);
    }
}

TEST(Signature, SecretKeyRange) {
    const auto r = unhex("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
    auto r_minus_1 = r;
    r_minus_1[31] = 0;
    std::array<unsigned char, 32> zero{}, one{}, all_ff;
    one[31] = 1;
    all_ff.fill(0xff);
    struct Case {
        const unsigned char* sk;
        int valid;
    } cases[] = {{zero.data(), 0}, {one.data(), 1}, {r_minus_1.data(), 1}, {r.data(), 0}, {all_ff.data(), 0}};
    unsigned char pk[48], sig[96], msg[32] = {};
    for (const auto& c : cases) {
        EXPECT_EQ(bls12381_secret_key_valid(c.sk), c.valid);
        EXPECT_EQ(bls12381_public_key(c.sk, pk), c.valid);
        EXPECT_EQ(bls12381_sign(c.sk, msg, sig), c.valid);
    }
    // sk = 1 gives the generator, sk = r - 1 its negation: same x, other sign
    unsigned char g[48], minus_g[48];
    ASSERT_EQ(bls12381_public_key(one.data(), g), 1);
    ASSERT_EQ(bls12381_public_key(r_minus_1.data(), minus_g), 1);
    EXPECT_EQ(hex(g, 48),
              "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
    EXPECT_EQ(g[0] ^ minus_g[0], 0x20);
    EXPECT_EQ(std::memcmp(g + 1, minus_g + 1, 47), 0);
}

TEST(Signature, KeygenNeedsEnoughSeed) {
    std::array<unsigned char, 31> short_ikm{};
    unsigned char sk[32];
    EXPECT_EQ(bls12381_keygen(short_ikm.data(), short_ikm.size(), sk), 0);
    std::array<unsigned char, 64> long_ikm{};
    EXPECT_EQ(bls12381_keygen(long_ikm.data(), long_ikm.size(), sk), 1);
    EXPECT_EQ(bls12381_secret_key_valid(sk), 1);
}

TEST(Signature, ValueTypes) {
    using namespace halvoren::bls;
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    const auto sk = BlsSecretKey::from_seed(seed);
    ASSERT_TRUE(sk.has_value());
    const BlsPublicKey pk = sk->public_key();
    BlsMessage msg{};
    msg[5] = 1;
    const BlsSignature sig = sk->sign(msg);
    EXPECT_TRUE(pk.verify(msg, sig));
    msg[5] = 2;
    EXPECT_FALSE(pk.verify(msg, sig));

    // round trips through bytes, and refusals of bad bytes
    const auto pk2 = BlsPublicKey::from_bytes(pk.bytes());
    ASSERT_TRUE(pk2.has_value());
    EXPECT_EQ(*pk2, pk);
    const auto sig2 = BlsSignature::from_bytes(sig.bytes());
    ASSERT_TRUE(sig2.has_value());
    EXPECT_EQ(*sig2, sig);
    const auto sk2 = BlsSecretKey::from_bytes(sk->expose_bytes());
    ASSERT_TRUE(sk2.has_value());
    EXPECT_EQ(sk2->public_key(), pk);

    auto bad = pk.bytes();
    bad[0] &= 0x7f;
    EXPECT_FALSE(BlsPublicKey::from_bytes(bad).has_value());
    EXPECT_FALSE(BlsPublicKey::from_bytes(std::span(bad).first(47)).has_value());
    auto bad_sig = sig.bytes();
    bad_sig[0] |= 0x40;
    EXPECT_FALSE(BlsSignature::from_bytes(bad_sig).has_value());
    std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(BlsSecretKey::from_bytes(zero).has_value());
    EXPECT_FALSE(BlsSecretKey::from_seed(std::span(seed).first(16)).has_value());
}

}  // namespace
