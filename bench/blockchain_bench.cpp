// Header chain speed: verifying and storing a regtest chain in chunks as a server
// hands it over (X11 of every header, the links, one flushed write per chunk), at
// several lengths to show the growth; reading the tip and headers by height.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/foundations/pow_hash.h"
#include "core/network/blockchain.h"
#include "core/network/header.h"
#include "platform/x11/x11.h"

namespace {

using namespace halvoren;
namespace fs = std::filesystem;

constexpr int kLongest = 100000;

// Regtest genesis and headers mined on top of it (about two hashes each).
const std::vector<RawHeader> &mined_chain() {
  static const std::vector<RawHeader> chain = [] {
    if (!load_pow_hash_from(std::string(HALVOREN_BINARY_DIR) + "/libx11hash.so")) load_pow_hash();
    const Bytes genesis = bfh(
        "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0684bb62b7e00a84890b9"
        "90f07cc71a6bb58d64b98e02e0b9968054ffff7f20ffba1000");
    std::vector<RawHeader> c(1);
    std::copy(genesis.begin(), genesis.end(), c[0].begin());
    BlockHeader h = deserialize_header(genesis, 0);
    for (int height = 1; height < kLongest; ++height) {
      const RawHeader &prev = c.back();
      std::array<uint8_t, 32> prev_hash{};
      x11::x11_hash_any(prev.data(), HEADER_SIZE, prev_hash.data());
      h.prev_block_hash = to_display_hex(prev_hash);
      h.merkle_root = hash_encode(sha256d(to_bytes(std::to_string(height))));
      h.timestamp += 150;
      h.bits = 0x207fffff;
      h.nonce = 0;
      RawHeader raw = serialize_header_raw(h);
      std::array<uint8_t, 32> pow{};
      while (true) {
        x11::x11_hash_any(raw.data(), HEADER_SIZE, pow.data());
        if (pow[31] < 0x80) break;  // regtest target 0x7fffff << 232
        ++h.nonce;
        raw = serialize_header_raw(h);
      }
      c.push_back(raw);
    }
    return c;
  }();
  return chain;
}

// The chain as the hex chunks a server sends.
const std::vector<std::string> &hex_chunks() {
  static const std::vector<std::string> chunks = [] {
    const auto &c = mined_chain();
    std::vector<std::string> out;
    for (size_t first = 0; first < c.size(); first += CHUNK_SIZE) {
      const size_t n = std::min<size_t>(CHUNK_SIZE, c.size() - first);
      out.push_back(bh2u(reinterpret_cast<const uint8_t *>(c[first].data()), n * HEADER_SIZE));
    }
    return out;
  }();
  return chunks;
}

fs::path fresh_dir(const char *name) {
  const fs::path dir = fs::temp_directory_path() / (std::string("halvoren-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<ChainRegistry> open_registry(const fs::path &dir) {
  ChainContext context;
  context.net = &BitcoinRegtest();
  auto reg = std::make_unique<ChainRegistry>(dir, std::move(context));
  reg->read_blockchains();
  reg->init_headers_file_for_best_chain();
  return reg;
}

void BM_Blockchain_ConnectChunks(benchmark::State &state) {
  const int headers = static_cast<int>(state.range(0));
  const auto &chunks = hex_chunks();
  const int count = (headers + CHUNK_SIZE - 1) / CHUNK_SIZE;
  const fs::path dir = fresh_dir("connect");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto reg = open_registry(dir);
    auto best = reg->get_best_chain();
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      std::string_view hex = chunks[static_cast<size_t>(i)];
      if (i == count - 1 && headers % CHUNK_SIZE) hex = hex.substr(0, static_cast<size_t>(headers % CHUNK_SIZE) * 2 * HEADER_SIZE);
      if (!best->connect_chunk(i, hex)) state.SkipWithError("chunk refused");
    }
    if (best->height() != headers - 1) state.SkipWithError("wrong height");
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * headers);
}
BENCHMARK(BM_Blockchain_ConnectChunks)->Arg(25000)->Arg(50000)->Arg(kLongest)->Unit(benchmark::kMillisecond);

// Reading by height: one positioned read of one record, whatever the chain's length.
void BM_Blockchain_ReadHeader(benchmark::State &state) {
  const int headers = static_cast<int>(state.range(0));
  const auto &chunks = hex_chunks();
  const fs::path dir = fresh_dir("read");
  auto reg = open_registry(dir);
  auto best = reg->get_best_chain();
  for (int i = 0; i * CHUNK_SIZE < headers; ++i) {
    std::string_view hex = chunks[static_cast<size_t>(i)];
    if ((i + 1) * CHUNK_SIZE > headers) hex = hex.substr(0, static_cast<size_t>(headers % CHUNK_SIZE) * 2 * HEADER_SIZE);
    best->connect_chunk(i, hex);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, headers - 1);
  for (auto _ : state) benchmark::DoNotOptimize(best->read_header(pick(rng)));
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Blockchain_ReadHeader)->Arg(2000)->Arg(kLongest);

void BM_Blockchain_HeaderAtTip(benchmark::State &state) {
  const int headers = static_cast<int>(state.range(0));
  const auto &chunks = hex_chunks();
  const fs::path dir = fresh_dir("tip");
  auto reg = open_registry(dir);
  auto best = reg->get_best_chain();
  for (int i = 0; i * CHUNK_SIZE < headers; ++i) {
    std::string_view hex = chunks[static_cast<size_t>(i)];
    if ((i + 1) * CHUNK_SIZE > headers) hex = hex.substr(0, static_cast<size_t>(headers % CHUNK_SIZE) * 2 * HEADER_SIZE);
    best->connect_chunk(i, hex);
  }
  for (auto _ : state) benchmark::DoNotOptimize(best->header_at_tip());
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_Blockchain_HeaderAtTip)->Arg(2000)->Arg(kLongest);

}  // namespace
