/* BLS signatures on BLS12-381, basic scheme: public keys in G1 (48 bytes
 * compressed), signatures in G2 (96 bytes compressed), messages are 32-byte
 * digests hashed to G2 with the tag BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_.
 * Secret keys are 32 bytes big-endian, non-zero and below the group order.
 * Every function returns 1 on success (or validity), 0 otherwise. */
#ifndef HALVOREN_PLATFORM_BLS_BLS12381_H
#define HALVOREN_PLATFORM_BLS_BLS12381_H

#include <stddef.h>

#if defined(__GNUC__)
#define BLS12381_API __attribute__((visibility("default")))
#else
#define BLS12381_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Secret key from a seed of at least 32 bytes (HKDF-SHA256 KeyGen). */
BLS12381_API int bls12381_keygen(const unsigned char *ikm, size_t ikm_len, unsigned char sk_out[32]);
BLS12381_API int bls12381_public_key(const unsigned char sk[32], unsigned char pk_out[48]);
BLS12381_API int bls12381_sign(const unsigned char sk[32], const unsigned char msg[32], unsigned char sig_out[96]);
BLS12381_API int bls12381_verify(const unsigned char pk[48], const unsigned char sig[96], const unsigned char msg[32]);
/* Well encoded, on the curve, in the prime-order subgroup, not infinity. */
BLS12381_API int bls12381_public_key_valid(const unsigned char pk[48]);
BLS12381_API int bls12381_signature_valid(const unsigned char sig[96]);
/* Non-zero and below the group order. */
BLS12381_API int bls12381_secret_key_valid(const unsigned char sk[32]);

#ifdef __cplusplus
}
#endif

#endif
