// Optimal ate pairing on BLS12-381: Miller loop over |x| with the lines of
// the M-type twist, and the final exponentiation (p^12 - 1)/r.
#pragma once

#include <cstddef>

#include "platform/bls/curve.hpp"

namespace bls12381 {

// Product of the Miller loops of n pairs (P_i, Q_i), sharing the squarings.
// Pairs with a point at infinity contribute nothing.
Fp12 miller_loop(const G1Affine* p, const G2Affine* q, const bool* skip, std::size_t n);
// Raises to (p^12 - 1)/r, up to a fixed power coprime to r (3), which keeps
// the map bilinear and non-degenerate.
Fp12 final_exponentiation(const Fp12& f);
Fp12 pairing(const G1& p, const G2& q);

}  // namespace bls12381
