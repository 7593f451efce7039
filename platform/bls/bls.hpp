// Value types over the C interface for the wallet's own code. Every type is
// valid by construction: the from_* functions check their input.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bls/bls12381.h"

namespace halvoren::bls {

using BlsMessage = std::array<std::uint8_t, 32>;

class BlsSignature {
public:
    static constexpr std::size_t SIZE = 96;
    static std::optional<BlsSignature> from_bytes(std::span<const std::uint8_t> in) {
        if (in.size() != SIZE) return std::nullopt;
        BlsSignature s;
        std::copy(in.begin(), in.end(), s.bytes_.begin());
        if (!bls12381_signature_valid(s.bytes_.data())) return std::nullopt;
        return s;
    }
    const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
    friend bool operator==(const BlsSignature&, const BlsSignature&) = default;

private:
    friend class BlsSecretKey;
    BlsSignature() = default;
    std::array<std::uint8_t, SIZE> bytes_{};
};

class BlsPublicKey {
public:
    static constexpr std::size_t SIZE = 48;
    static std::optional<BlsPublicKey> from_bytes(std::span<const std::uint8_t> in) {
        if (in.size() != SIZE) return std::nullopt;
        BlsPublicKey k;
        std::copy(in.begin(), in.end(), k.bytes_.begin());
        if (!bls12381_public_key_valid(k.bytes_.data())) return std::nullopt;
        return k;
    }
    bool verify(const BlsMessage& msg, const BlsSignature& sig) const {
        return bls12381_verify(bytes_.data(), sig.bytes().data(), msg.data()) == 1;
    }
    const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
    friend bool operator==(const BlsPublicKey&, const BlsPublicKey&) = default;

private:
    friend class BlsSecretKey;
    BlsPublicKey() = default;
    std::array<std::uint8_t, SIZE> bytes_{};
};

// Holds the key bytes and wipes them when destroyed or overwritten.
class BlsSecretKey {
public:
    static constexpr std::size_t SIZE = 32;
    static std::optional<BlsSecretKey> from_bytes(std::span<const std::uint8_t> in) {
        if (in.size() != SIZE) return std::nullopt;
        BlsSecretKey k;
        std::copy(in.begin(), in.end(), k.bytes_.begin());
        if (!bls12381_secret_key_valid(k.bytes_.data())) return std::nullopt;
        return k;
    }
    // Key generation from a seed of at least 32 bytes.
    static std::optional<BlsSecretKey> from_seed(std::span<const std::uint8_t> ikm) {
        BlsSecretKey k;
        if (!bls12381_keygen(ikm.data(), ikm.size(), k.bytes_.data())) return std::nullopt;
        return k;
    }
    BlsSecretKey(const BlsSecretKey&) = default;
    BlsSecretKey& operator=(const BlsSecretKey& o) {
        if (this != &o) bytes_ = o.bytes_;
        return *this;
    }
    ~BlsSecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    BlsPublicKey public_key() const {
        BlsPublicKey pk;
        bls12381_public_key(bytes_.data(), pk.bytes_.data());
        return pk;
    }
    BlsSignature sign(const BlsMessage& msg) const {
        BlsSignature sig;
        bls12381_sign(bytes_.data(), msg.data(), sig.bytes_.data());
        return sig;
    }
    // Copy out deliberately (e.g. to encrypt it for storage).
    std::array<std::uint8_t, SIZE> expose_bytes() const { return bytes_; }

private:
    BlsSecretKey() = default;
    std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace halvoren::bls
