// Hash to G2 against the published vectors, step by step.
#include <gtest/gtest.h>

#include <string>

#include "bls_test_support.hpp"
#include "platform/bls/hash_to_curve.hpp"

using namespace bls12381;
using bls_test::hex;
using bls_test::unhex;

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct CurveVectors : ::testing::Test {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = bls_test::load_vectors(parser, "bls12_381_curve.json");
};

TEST_F(CurveVectors, ExpandMessageXmd) {
    int count = 0;
    for (simdjson::dom::element v : doc["expand_message_xmd"].get_array()) {
        const std::string_view msg = v["msg"], dst = v["dst"], want = v["uniform_bytes"];
        const std::size_t len = std::size_t(int64_t(v["len_in_bytes"]));
        SCOPED_TRACE(std::string(msg) + "/" + std::to_string(len));
        std::vector<unsigned char> out(len);
        ASSERT_TRUE(expand_message_xmd(out.data(), len, bytes(msg), msg.size(), bytes(dst), dst.size()));
        EXPECT_EQ(hex(out.data(), len), want);
        ++count;
    }
    EXPECT_EQ(count, 4);
    unsigned char out[32];
    const std::string long_dst(256, 'x');
    EXPECT_FALSE(expand_message_xmd(out, 32, bytes("a"), 1, bytes(long_dst), long_dst.size()));
    std::vector<unsigned char> big(8161);
    EXPECT_FALSE(expand_message_xmd(big.data(), big.size(), bytes("a"), 1, bytes("d"), 1));
}

// u0, u1, each mapped point on the isogenous curve and on E2, and the final point.
TEST_F(CurveVectors, HashToG2Steps) {
    const std::string_view dst = doc["hash_to_g2"]["dst"];
    const Fp2 a = {Fp{}, fp_from_u64(240)}, b = {fp_from_u64(1012), fp_from_u64(1012)};
    int count = 0;
    for (simdjson::dom::element v : doc["hash_to_g2"]["vectors"].get_array()) {
        const std::string_view msg = v["msg"];
        SCOPED_TRACE(std::string(msg.substr(0, 16)));
        Fp2 u[2];
        ASSERT_TRUE(hash_to_field_fp2(u, bytes(msg), msg.size(), bytes(dst), dst.size()));
        EXPECT_TRUE(fp2_eq(u[0], bls_test::fp2(v["u0"])));
        EXPECT_TRUE(fp2_eq(u[1], bls_test::fp2(v["u1"])));
        for (const Fp2& ui : u) {
            const G2Affine m = map_to_curve_sswu(ui);
            // on E2': y^2 = x^3 + A x + B, with the sign of u
            const Fp2 rhs = fp2_add(fp2_mul(fp2_add(fp2_sqr(m.x), a), m.x), b);
            EXPECT_TRUE(fp2_eq(fp2_sqr(m.y), rhs));
            EXPECT_EQ(fp2_sgn0(m.y), fp2_sgn0(ui));
            EXPECT_TRUE(g2_on_curve(iso3_map(m)));
        }
        const G2 p = hash_to_g2(bytes(msg), msg.size(), bytes(dst), dst.size());
        const G2Affine pa = g2_to_affine(p);
        EXPECT_TRUE(fp2_eq(pa.x, bls_test::fp2(v["P_x"])));
        EXPECT_TRUE(fp2_eq(pa.y, bls_test::fp2(v["P_y"])));
        EXPECT_TRUE(g2_in_subgroup(p));
        ++count;
    }
    EXPECT_EQ(count, 5);
}

// The signature scheme's own tag, on the 32-byte messages of the key vectors.
TEST(HashToG2, SchemeMessages) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = bls_test::load_vectors(parser, "bls12_381_signatures.json");
    const std::string_view dst = doc["dst"];
    for (simdjson::dom::element v : doc["vectors"].get_array()) {
        const auto msg = unhex(std::string_view(v["message"]));
        unsigned char out[96];
        g2_compress(out, hash_to_g2(msg.data(), msg.size(), bytes(dst), dst.size()));
        EXPECT_EQ(hex(out, 96), std::string_view(v["hash_to_g2"]));
    }
}

// The exceptional case of the map, where Z^2 u^4 + Z u^2 = 0 (u = 0).
TEST(HashToG2, MapOfZero) {
    const G2Affine m = map_to_curve_sswu(Fp2{});
    const Fp2 a = {Fp{}, fp_from_u64(240)}, b = {fp_from_u64(1012), fp_from_u64(1012)};
    EXPECT_TRUE(fp2_eq(fp2_sqr(m.y), fp2_add(fp2_mul(fp2_add(fp2_sqr(m.x), a), m.x), b)));
    EXPECT_TRUE(g2_on_curve(iso3_map(m)));
}

}  // namespace
