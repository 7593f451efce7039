// Hashing to G2: the suite BLS12381G2_XMD:SHA-256_SSWU_RO_ (expand_message_xmd
// with SHA-256, simplified SWU on a 3-isogenous curve, cofactor clearing).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/bls/curve.hpp"

namespace bls12381 {

// Fails when len_in_bytes is out of range (> 8160 or > 65535) or dst is longer than 255 bytes.
bool expand_message_xmd(unsigned char* out, std::size_t len_in_bytes, const unsigned char* msg, std::size_t msg_len,
                        const unsigned char* dst, std::size_t dst_len);
// Two field elements (u0, u1) from a message.
bool hash_to_field_fp2(Fp2 u[2], const unsigned char* msg, std::size_t msg_len, const unsigned char* dst,
                       std::size_t dst_len);
// Simplified SWU onto E2': y^2 = x^3 + 240u x + 1012(1+u).
G2Affine map_to_curve_sswu(const Fp2& u);
// The 3-isogeny E2' -> E2.
G2 iso3_map(const G2Affine& p);
G2 hash_to_g2(const unsigned char* msg, std::size_t msg_len, const unsigned char* dst, std::size_t dst_len);

}  // namespace bls12381
