#include "core/foundations/chain_params.h"


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "core/foundations/gzip.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

// Shipped data files are small; anything far larger is not ours.
constexpr size_t kMaxJsonFileBytes = 16u << 20;
constexpr size_t kMaxCheckpointBytes = 128u << 20;

void fill_inverse(NetworkParams &p) {
  p.XPRV_HEADERS_INV.clear();
  p.XPUB_HEADERS_INV.clear();
  for (const auto &[type, version] : p.XPRV_HEADERS) p.XPRV_HEADERS_INV[version] = type;
  for (const auto &[type, version] : p.XPUB_HEADERS) p.XPUB_HEADERS_INV[version] = type;
}

NetworkParams make_mainnet() {
  NetworkParams p;
  p.name = "mainnet";
  p.TESTNET = false;
  p.WIF_PREFIX = 204;
  p.ADDRTYPE_P2PKH = 76;
  p.ADDRTYPE_P2SH = 16;
  p.GENESIS = "00000ffd590b1485b3caadc19b22e6379c733355108f107a430458cdf3407ab6";
  p.DEFAULT_PORTS = {{"t", "50001"}, {"s", "50002"}};
  p.XPRV_HEADERS = {{"standard", 0x0488ADE4}};
  p.XPUB_HEADERS = {{"standard", 0x0488B21E}};
  p.SORVELINV_HEADER = 0x02FE52F8;
  p.SORVELINP_HEADER = 0x02FE52CC;
  p.BIP44_COIN_TYPE = 5;
  p.ZEP3_ACTIVATION_HEIGHT = 1028160;
  p.servers_file = "servers.json";
  p.checkpoints_file = "checkpoints.json.gz";
  fill_inverse(p);
  return p;
}

NetworkParams make_testnet() {
  NetworkParams p;
  p.name = "testnet";
  p.TESTNET = true;
  p.WIF_PREFIX = 239;
  p.ADDRTYPE_P2PKH = 140;
  p.ADDRTYPE_P2SH = 19;
  p.GENESIS = "00000bafbc94add76cb75e2ec92894837288a481e5c005f6563d91623bf8bc2c";
  p.DEFAULT_PORTS = {{"t", "51001"}, {"s", "51002"}};
  p.XPRV_HEADERS = {{"standard", 0x04358394}};
  p.XPUB_HEADERS = {{"standard", 0x043587CF}};
  p.SORVELINV_HEADER = 0x3A8061A0;
  p.SORVELINP_HEADER = 0x3A805837;
  p.BIP44_COIN_TYPE = 1;
  p.ZEP3_ACTIVATION_HEIGHT = 7000;
  p.servers_file = "servers_testnet.json";
  p.checkpoints_file = "checkpoints_testnet.json.gz";
  fill_inverse(p);
  return p;
}

// Everything of the test network but its genesis and its data files.
NetworkParams make_regtest() {
  NetworkParams p = make_testnet();
  p.name = "regtest";
  p.GENESIS = "000008ca1832a4baf228eb1553c03d3a2c8e02399550dd6ea8d65cec3ef23d2e";
  p.servers_file = "servers_regtest.json";
  p.checkpoints_file.clear();
  return p;
}

// The records live here; only load_chain_data_files writes to them, before any thread starts.
NetworkParams &mainnet_record() {
  static NetworkParams p = make_mainnet();
  return p;
}
NetworkParams &testnet_record() {
  static NetworkParams p = make_testnet();
  return p;
}
NetworkParams &regtest_record() {
  static NetworkParams p = make_regtest();
  return p;
}
json::Value &wallet_formats_record() {
  static json::Value v = json::Array{};
  return v;
}

std::atomic<const NetworkParams *> selected{nullptr};

// Whole file, or nothing when missing, unreadable or larger than `limit`.
std::optional<std::string> read_file(const std::filesystem::path &path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return data;
}

json::Value parse_or(std::optional<std::string> text, json::Value::Type type, json::Value fallback) {
  if (!text) return fallback;
  std::optional<json::Value> v = json::try_parse(*text);
  if (!v || v->type() != type) return fallback;
  return std::move(*v);
}

json::Value load_json(const std::filesystem::path &folder, const std::string &name, json::Value::Type type,
                      json::Value fallback) {
  return parse_or(read_file(folder / name, kMaxJsonFileBytes), type, std::move(fallback));
}

json::Value load_checkpoints(const std::filesystem::path &folder, const std::string &name) {
  if (name.empty()) return json::Array{};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / name, ec)) {
    get_logger("constants").warning("file not found: " + name);
    return json::Array{};
  }
  return parse_or(read_gzip_file(folder / name, kMaxCheckpointBytes), json::Value::Type::Array, json::Array{});
}

void load_network_files(NetworkParams &p, const std::filesystem::path &folder) {
  p.DEFAULT_SERVERS = load_json(folder, p.servers_file, json::Value::Type::Object, json::Object{});
  p.CHECKPOINTS = load_checkpoints(folder, p.checkpoints_file);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int NetworkParams::max_checkpoint() const {
  int64_t n = static_cast<int64_t>(CHECKPOINTS.size());
  return static_cast<int>(std::max<int64_t>(0, n * CHUNK_SIZE - 1));
}

std::array<uint8_t, 32> NetworkParams::rev_genesis_bytes() const {
  if (GENESIS.size() != 64) throw std::logic_error("genesis hash of " + name + " is not 32 bytes");
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(GENESIS[2 * i]), lo = hex_value(GENESIS[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::logic_error("genesis hash of " + name + " is not hex");
    out[31 - i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

const NetworkParams &BitcoinMainnet() { return mainnet_record(); }
const NetworkParams &BitcoinTestnet() { return testnet_record(); }
const NetworkParams &BitcoinRegtest() { return regtest_record(); }

const NetworkParams &net() {
  const NetworkParams *p = selected.load(std::memory_order_acquire);
  return p != nullptr ? *p : mainnet_record();
}

void set_mainnet() { selected.store(&mainnet_record(), std::memory_order_release); }
void set_testnet() { selected.store(&testnet_record(), std::memory_order_release); }
void set_regtest() { selected.store(&regtest_record(), std::memory_order_release); }

void load_chain_data_files(const std::string &folder) {
  std::filesystem::path dir(folder);
  load_network_files(mainnet_record(), dir);
  load_network_files(testnet_record(), dir);
  load_network_files(regtest_record(), dir);
  wallet_formats_record() = load_json(dir, "bip39_wallet_formats.json", json::Value::Type::Array, json::Array{});
}

const json::Value &bip39_wallet_formats() { return wallet_formats_record(); }

}  // namespace halvoren
