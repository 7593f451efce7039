// The groups G1 (E: y^2 = x^3 + 4 over Fp) and G2 (E': y^2 = x^3 + 4(u+1)
// over Fp2) in homogeneous projective coordinates (x = X/Z, y = Y/Z). Group
// law by the complete formulas of Renes, Costello and Batina for a = 0, so
// additions have no special cases (infinity, doubling) and no branches.
#pragma once

#include "platform/bls/fields.hpp"

namespace bls12381 {

struct G1 {
    Fp x, y, z;
};
struct G2 {
    Fp2 x, y, z;
};
struct G1Affine {
    Fp x, y;
};
struct G2Affine {
    Fp2 x, y;
};

// A scalar below the group order r, four little-endian limbs.
struct Scalar {
    u64 l[4];
};

G1 g1_generator();
G2 g2_generator();
G1 g1_infinity();
G2 g2_infinity();

G1 g1_add(const G1& a, const G1& b);
G1 g1_dbl(const G1& a);
G1 g1_neg(const G1& a);
bool g1_is_infinity(const G1& a);
bool g1_eq(const G1& a, const G1& b);
bool g1_on_curve(const G1& a);
G1Affine g1_to_affine(const G1& a);  // not for infinity
G1 g1_from_affine(const G1Affine& a);
// Public scalars (variable time), and secret ones (constant time).
G1 g1_mul_vartime(const G1& a, const u64* k, int limbs);
G1 g1_mul_secret(const G1& a, const Scalar& k);
// P in the order-r subgroup: phi(P) == -[x^2] P with phi(x, y) = (beta x, y).
bool g1_in_subgroup(const G1& a);
void g1_compress(unsigned char out[48], const G1& a);
// Decodes a compressed point, checking flags, range and that it is on the
// curve (not the subgroup). Infinity is accepted here in its canonical form.
bool g1_decompress(G1& out, const unsigned char in[48]);

G2 g2_add(const G2& a, const G2& b);
G2 g2_dbl(const G2& a);
G2 g2_neg(const G2& a);
bool g2_is_infinity(const G2& a);
bool g2_eq(const G2& a, const G2& b);
bool g2_on_curve(const G2& a);
G2Affine g2_to_affine(const G2& a);
G2Affine g2_to_affine_vartime(const G2& a);  // public points only
G2 g2_from_affine(const G2Affine& a);
G2 g2_mul_vartime(const G2& a, const u64* k, int limbs);
G2 g2_mul_secret(const G2& a, const Scalar& k);
// psi = untwist, Frobenius, twist.
G2 g2_psi(const G2& a);
// P in the order-r subgroup: psi(P) == [x] P.
bool g2_in_subgroup(const G2& a);
// Multiplication by the effective cofactor of hash to G2.
G2 g2_clear_cofactor(const G2& a);
void g2_compress(unsigned char out[96], const G2& a);
bool g2_decompress(G2& out, const unsigned char in[96]);

// |x| of the curve parameter x = -0xd201000000010000.
inline constexpr u64 BLS_X_ABS = 0xd201000000010000ULL;

}  // namespace bls12381
