// Header chains for the chain tests: the networks' genesis headers, regtest headers
// mined with the real X11, and helpers to read the files a registry leaves on disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/foundations/pow_hash.h"
#include "core/network/blockchain.h"
#include "core/network/header.h"
#include "core/network/target.h"

namespace halvoren::chain_test {

namespace fs = std::filesystem;

inline void load_x11() {
  ASSERT_TRUE(load_pow_hash_from(std::string(HALVOREN_BINARY_DIR) + "/libx11hash.so"))
      << "build the x11hash target first";
}

// Published genesis headers; their X11 hashes are the networks' GENESIS values.
inline const char *const kMainnetGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b990f07cc7"
    "1a6bb58d64b98e02e0022ddb52f0ff0f1ec23fb901";
inline const char *const kTestnetGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b990f07cc7"
    "1a6bb58d64b98e02e0dee1e352f0ff0f1ec3c927e6";
inline const char *const kRegtestGenesis =
    "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b990f07cc7"
    "1a6bb58d64b98e02e0b9968054ffff7f20ffba1000";

inline RawHeader raw_of(const std::string &hex) {
  const Bytes b = bfh(hex);
  RawHeader r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

inline std::string hash_of(const RawHeader &raw) { return hash_raw_header_bytes(raw.data()); }

// Regtest's easy target (compact 0x207fffff): about two hashes per header.
inline uint256 regtest_target() { return uint256(0x7fffff) << 232; }

// `count` headers on top of `parent` (at `parent_height`); `salt` tells branches apart.
// With `mine`, each meets the regtest target.
inline std::vector<RawHeader> extend(const RawHeader &parent, int parent_height, int count, uint32_t salt,
                                     bool mine = true, uint32_t bits = 0x207fffff, uint32_t spacing = 150) {
  std::vector<RawHeader> out;
  out.reserve(static_cast<size_t>(count));
  BlockHeader h = deserialize_header(parent.data(), HEADER_SIZE, parent_height);
  std::string prev = hash_of(parent);
  for (int i = 0; i < count; ++i) {
    const int height = parent_height + 1 + i;
    h.version = 0x20000000;
    h.prev_block_hash = prev;
    const Bytes seed = to_bytes("branch " + std::to_string(salt) + " height " + std::to_string(height));
    h.merkle_root = hash_encode(sha256d(seed));
    h.timestamp += spacing;
    h.bits = bits;
    h.nonce = 0;
    h.block_height = height;
    RawHeader raw = serialize_header_raw(h);
    while (mine && hash_to_number(hash_of(raw)) > regtest_target()) {
      ++h.nonce;
      raw = serialize_header_raw(h);
    }
    prev = hash_of(raw);
    out.push_back(raw);
  }
  return out;
}

// Genesis and 4200 mined headers, built once per test program.
inline const std::vector<RawHeader> &regtest_chain() {
  static const std::vector<RawHeader> chain = [] {
    std::vector<RawHeader> c{raw_of(kRegtestGenesis)};
    const auto more = extend(c[0], 0, 4200, 0);
    c.insert(c.end(), more.begin(), more.end());
    return c;
  }();
  return chain;
}

inline Bytes concat(const std::vector<RawHeader> &headers, size_t first, size_t count) {
  Bytes out;
  for (size_t i = first; i < first + count; ++i) out.insert(out.end(), headers[i].begin(), headers[i].end());
  return out;
}

inline std::string chunk_hex(const std::vector<RawHeader> &headers, int index, size_t count = CHUNK_SIZE) {
  const Bytes b = concat(headers, static_cast<size_t>(index) * CHUNK_SIZE, count);
  return bh2u(b);
}

inline BlockHeader header_at(const std::vector<RawHeader> &headers, int height, int offset = 0) {
  return deserialize_header(headers[static_cast<size_t>(height - offset)].data(), HEADER_SIZE, height);
}

inline std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string bytes_of(const std::vector<RawHeader> &headers, size_t first, size_t count) {
  const Bytes b = concat(headers, first, count);
  return std::string(b.begin(), b.end());
}

inline std::vector<std::string> fork_files(const fs::path &dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir / "forks")) return out;
  for (const auto &e : fs::directory_iterator(dir / "forks")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline ChainContext context_for(const NetworkParams &params, Checkpoints checkpoints = {}, PowCheck pow = {}) {
  ChainContext c;
  c.net = &params;
  c.checkpoints = std::move(checkpoints);
  c.pow_check = std::move(pow);
  return c;
}

// A registry over `dir`, read as at start-up.
inline std::unique_ptr<ChainRegistry> open_registry(const fs::path &dir, ChainContext context) {
  auto r = std::make_unique<ChainRegistry>(dir, std::move(context));
  r->read_blockchains();
  r->init_headers_file_for_best_chain();
  return r;
}

}  // namespace halvoren::chain_test
