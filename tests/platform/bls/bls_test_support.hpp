// Shared helpers of the BLS tests: hex and the vector files kept beside them.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bls/curve.hpp"

namespace bls_test {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
    if (s.size() % 2) throw std::invalid_argument("odd hex length");
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
    return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// "0x..." integer below p into a field element.
inline bls12381::Fp fp(std::string_view s) {
    std::string h(s.substr(s.rfind('x') + 1));
    h.insert(0, 96 - h.size(), '0');
    const auto b = unhex(h);
    bls12381::Fp r;
    if (!bls12381::fp_from_bytes(r, b.data())) throw std::invalid_argument("not below p");
    return r;
}

inline bls12381::Fp2 fp2(simdjson::dom::element pair) {
    simdjson::dom::array a = pair;
    return {fp(std::string_view(a.at(0))), fp(std::string_view(a.at(1)))};
}

inline simdjson::dom::element load_vectors(simdjson::dom::parser& parser, const char* name) {
    return parser.load(std::string(HALVOREN_SOURCE_DIR) + "/tests/platform/bls/" + name);
}

}  // namespace bls_test
