// Everything that differs between the main network, the public test network and a
// local regression-test network. Exactly one record is selected for the process, once,
// at start-up, before anything else reads it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/foundations/json.h"

namespace halvoren {

inline constexpr int CHUNK_SIZE = 2016;
inline constexpr int64_t COIN = 100000000;
inline constexpr int64_t TOTAL_COIN_SUPPLY_LIMIT_IN_BTC = 18920902;
inline constexpr int COINBASE_MATURITY = 100;

struct NetworkParams {
  std::string name;  // "mainnet", "testnet", "regtest"
  bool TESTNET = false;
  uint8_t WIF_PREFIX = 0;
  uint8_t ADDRTYPE_P2PKH = 0;
  uint8_t ADDRTYPE_P2SH = 0;
  std::string GENESIS;  // display hex
  std::map<std::string, std::string> DEFAULT_PORTS;  // protocol letter -> port text
  std::map<std::string, uint32_t> XPRV_HEADERS;      // key type -> version
  std::map<std::string, uint32_t> XPUB_HEADERS;
  std::map<uint32_t, std::string> XPRV_HEADERS_INV;
  std::map<uint32_t, std::string> XPUB_HEADERS_INV;
  uint32_t SORVELINV_HEADER = 0;  // legacy extended private key version, read only
  uint32_t SORVELINP_HEADER = 0;  // legacy extended public key version, read only
  int BIP44_COIN_TYPE = 0;
  int ZEP3_ACTIVATION_HEIGHT = 0;

  // Data files beside the program (names), and their contents once loaded.
  std::string servers_file;
  std::string checkpoints_file;  // empty: never any checkpoints
  json::Value DEFAULT_SERVERS = json::Object{};  // host -> {"t", "s", "pruning", "version"}
  json::Value CHECKPOINTS = json::Array{};       // one entry per chunk

  // Height of the last header covered by checkpoints.
  int max_checkpoint() const;
  // GENESIS in internal (byte-reversed) order.
  std::array<uint8_t, 32> rev_genesis_bytes() const;
};

const NetworkParams &BitcoinMainnet();
const NetworkParams &BitcoinTestnet();
const NetworkParams &BitcoinRegtest();

// The selected network (the main network until one of the setters runs).
const NetworkParams &net();
void set_mainnet();
void set_testnet();
void set_regtest();

// Loads the data files of all three networks from `folder` (the program's chain data
// folder). Missing or corrupt files give empty values; a missing checkpoint file logs
// "file not found: {filename}". Called once at start-up, before the network is used.
void load_chain_data_files(const std::string &folder);

// The wallet-format table ("bip39_wallet_formats.json"), loaded by load_chain_data_files.
const json::Value &bip39_wallet_formats();

}  // namespace halvoren
