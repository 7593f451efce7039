#include "platform/bls/bls12381.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/bls/hash_to_curve.hpp"
#include "platform/bls/pairing.hpp"

using namespace bls12381;

namespace {

constexpr char DST[] = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";
constexpr u64 R[4] = {0xffffffff00000001ULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};

G2 hash_message(const unsigned char msg[32]) {
    return hash_to_g2(msg, 32, reinterpret_cast<const unsigned char*>(DST), sizeof DST - 1);
}

// Parses a secret key; all-ones mask when valid. Constant time.
u64 scalar_from_bytes(Scalar& k, const unsigned char in[32]) {
    for (int i = 0; i < 4; ++i) {
        k.l[i] = 0;
        for (int j = 0; j < 8; ++j) k.l[i] |= (u64)in[31 - 8 * i - j] << (8 * j);
    }
    u64 borrow = 0, acc = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = (u128)k.l[i] - R[i] - borrow;
        borrow = (u64)(d >> 64) & 1;
        acc |= k.l[i];
    }
    const u64 nonzero = (acc | (0 - acc)) >> 63;
    return 0 - (borrow & nonzero);
}

// A 48-byte big-endian number mod r, shifting in one bit at a time with a
// masked subtraction so the time does not depend on the value.
void reduce_48_mod_r(unsigned char out[32], const unsigned char in[48]) {
    u64 acc[5] = {};
    for (int bit = 383; bit >= 0; --bit) {
        const u64 b = (in[47 - bit / 8] >> (bit % 8)) & 1;
        for (int i = 4; i > 0; --i) acc[i] = (acc[i] << 1) | (acc[i - 1] >> 63);
        acc[0] = (acc[0] << 1) | b;
        u64 s[5];
        u64 borrow = 0;
        for (int i = 0; i < 5; ++i) {
            u128 d = (u128)acc[i] - (i < 4 ? R[i] : 0) - borrow;
            s[i] = (u64)d;
            borrow = (u64)(d >> 64) & 1;
        }
        const u64 keep = 0 - borrow;  // acc < r
        for (int i = 0; i < 5; ++i) acc[i] = (acc[i] & keep) | (s[i] & ~keep);
    }
    for (int i = 0; i < 32; ++i) out[31 - i] = (unsigned char)(acc[i / 8] >> (8 * (i % 8)));
    OPENSSL_cleanse(acc, sizeof acc);
}

bool sha256(unsigned char out[32], const unsigned char* in, std::size_t n) {
    unsigned int len = 32;
    return EVP_Digest(in, n, out, &len, EVP_sha256(), nullptr) == 1;
}

bool hmac_sha256(unsigned char out[32], const unsigned char* key, std::size_t key_len, const unsigned char* msg,
                 std::size_t msg_len) {
    unsigned char k[64] = {};
    if (key_len > 64) {
        if (!sha256(k, key, key_len)) return false;
    } else {
        std::memcpy(k, key, key_len);
    }
    unsigned char pad[64];
    unsigned char inner[32];
    bool ok = true;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len = 32;
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) && EVP_DigestUpdate(ctx, pad, 64) &&
         (msg_len == 0 || EVP_DigestUpdate(ctx, msg, msg_len)) && EVP_DigestFinal_ex(ctx, inner, &len);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) && EVP_DigestUpdate(ctx, pad, 64) &&
         EVP_DigestUpdate(ctx, inner, 32) && EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    return ok;
}

bool decode_public_key(G1Affine& out, const unsigned char pk[48]) {
    G1 p;
    if (!g1_decompress(p, pk) || g1_is_infinity(p) || !g1_in_subgroup(p)) return false;
    out = {p.x, p.y};  // decompression gives Z = 1
    return true;
}

bool decode_signature(G2Affine& out, const unsigned char sig[96]) {
    G2 s;
    if (!g2_decompress(s, sig) || g2_is_infinity(s) || !g2_in_subgroup(s)) return false;
    out = {s.x, s.y};
    return true;
}

}  // namespace

extern "C" {

int bls12381_keygen(const unsigned char* ikm, size_t ikm_len, unsigned char sk_out[32]) {
    if (ikm == nullptr || sk_out == nullptr || ikm_len < 32) return 0;
    unsigned char salt[32];
    if (!sha256(salt, reinterpret_cast<const unsigned char*>("BLS-SIG-KEYGEN-SALT-"), 20)) return 0;
    // IKM || I2OSP(0, 1)
    unsigned char* ikm0 = static_cast<unsigned char*>(OPENSSL_malloc(ikm_len + 1));
    if (ikm0 == nullptr) return 0;
    std::memcpy(ikm0, ikm, ikm_len);
    ikm0[ikm_len] = 0;
    int ok = 0;
    for (int attempt = 0; attempt < 256; ++attempt) {
        unsigned char prk[32], okm[48], t[32];
        // HKDF-Extract, then HKDF-Expand with info = "" || I2OSP(48, 2), 48 bytes
        if (!hmac_sha256(prk, salt, 32, ikm0, ikm_len + 1)) break;
        unsigned char block[32 + 3];
        std::size_t blen = 0;
        bool fail = false;
        for (unsigned char i = 1; i <= 2; ++i) {
            std::size_t n = 0;
            if (i > 1) {
                std::memcpy(block, t, 32);
                n = 32;
            }
            block[n++] = 0;
            block[n++] = 48;
            block[n++] = i;
            if (!hmac_sha256(t, prk, 32, block, n)) {
                fail = true;
                break;
            }
            const std::size_t take = 48 - blen < 32 ? 48 - blen : 32;
            std::memcpy(okm + blen, t, take);
            blen += take;
        }
        if (!fail) reduce_48_mod_r(sk_out, okm);
        OPENSSL_cleanse(prk, sizeof prk);
        OPENSSL_cleanse(okm, sizeof okm);
        OPENSSL_cleanse(t, sizeof t);
        OPENSSL_cleanse(block, sizeof block);
        if (fail) break;
        Scalar k;
        const u64 valid = scalar_from_bytes(k, sk_out);
        OPENSSL_cleanse(&k, sizeof k);
        if (valid) {
            ok = 1;
            break;
        }
        // a zero key: hash the salt again
        unsigned char next[32];
        if (!sha256(next, salt, 32)) break;
        std::memcpy(salt, next, 32);
    }
    OPENSSL_clear_free(ikm0, ikm_len + 1);
    if (!ok) std::memset(sk_out, 0, 32);
    return ok;
}

int bls12381_secret_key_valid(const unsigned char sk[32]) {
    if (sk == nullptr) return 0;
    Scalar k;
    const u64 valid = scalar_from_bytes(k, sk);
    OPENSSL_cleanse(&k, sizeof k);
    return valid ? 1 : 0;
}

int bls12381_public_key(const unsigned char sk[32], unsigned char pk_out[48]) {
    if (sk == nullptr || pk_out == nullptr) return 0;
    Scalar k;
    const u64 valid = scalar_from_bytes(k, sk);
    if (!valid) {
        OPENSSL_cleanse(&k, sizeof k);
        return 0;
    }
    G1 p = g1_mul_secret(g1_generator(), k);
    OPENSSL_cleanse(&k, sizeof k);
    g1_compress(pk_out, p);
    return 1;
}

int bls12381_sign(const unsigned char sk[32], const unsigned char msg[32], unsigned char sig_out[96]) {
    if (sk == nullptr || msg == nullptr || sig_out == nullptr) return 0;
    Scalar k;
    const u64 valid = scalar_from_bytes(k, sk);
    if (!valid) {
        OPENSSL_cleanse(&k, sizeof k);
        return 0;
    }
    G2 s = g2_mul_secret(hash_message(msg), k);
    OPENSSL_cleanse(&k, sizeof k);
    g2_compress(sig_out, s);
    return 1;
}

int bls12381_public_key_valid(const unsigned char pk[48]) {
    if (pk == nullptr) return 0;
    G1Affine p;
    return decode_public_key(p, pk) ? 1 : 0;
}

int bls12381_signature_valid(const unsigned char sig[96]) {
    if (sig == nullptr) return 0;
    G2Affine s;
    return decode_signature(s, sig) ? 1 : 0;
}

int bls12381_verify(const unsigned char pk[48], const unsigned char sig[96], const unsigned char msg[32]) {
    if (pk == nullptr || sig == nullptr || msg == nullptr) return 0;
    G1Affine p[2];
    G2Affine q[2];
    if (!decode_public_key(p[1], pk) || !decode_signature(q[0], sig)) return 0;
    // e(-G1, sig) * e(pk, H(m)) == 1
    const G1 g = g1_neg(g1_generator());
    p[0] = {g.x, g.y};
    const G2 h = hash_message(msg);
    if (g2_is_infinity(h)) return 0;
    q[1] = g2_to_affine_vartime(h);
    const bool skip[2] = {false, false};
    return fp12_is_one(final_exponentiation(miller_loop(p, q, skip, 2))) ? 1 : 0;
}

}  // extern "C"
