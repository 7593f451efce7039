#include "core/foundations/chain_params.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace halvoren {
namespace {

namespace fs = std::filesystem;

TEST(ChainParams, RecordValues) {
  struct Row {
    const NetworkParams *p;
    const char *name;
    bool testnet;
    int wif, p2pkh, p2sh;
    const char *genesis;
    const char *tcp, *tls;
    uint32_t xprv, xpub, legacy_prv, legacy_pub;
    int coin_type, zep3;
    const char *servers, *checkpoints;
  };
  const Row rows[] = {
      {&BitcoinMainnet(), "mainnet", false, 204, 76, 16,
       "00000ffd590b1485b3caadc19b22e6379c733355108f107a430458cdf3407ab6", "50001", "50002", 76066276, 76067358,
       50221816, 50221772, 5, 1028160, "servers.json", "checkpoints.json.gz"},
      {&BitcoinTestnet(), "testnet", true, 239, 140, 19,
       "00000bafbc94add76cb75e2ec92894837288a481e5c005f6563d91623bf8bc2c", "51001", "51002", 70615956, 70617039,
       981492128, 981489719, 1, 7000, "servers_testnet.json", "checkpoints_testnet.json.gz"},
      {&BitcoinRegtest(), "regtest", true, 239, 140, 19,
       "000008ca1832a4baf228eb1553c03d3a2c8e02399550dd6ea8d65cec3ef23d2e", "51001", "51002", 70615956, 70617039,
       981492128, 981489719, 1, 7000, "servers_regtest.json", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const NetworkParams &p = *r.p;
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(p.TESTNET, r.testnet);
    EXPECT_EQ(p.WIF_PREFIX, r.wif);
    EXPECT_EQ(p.ADDRTYPE_P2PKH, r.p2pkh);
    EXPECT_EQ(p.ADDRTYPE_P2SH, r.p2sh);
    EXPECT_EQ(p.GENESIS, r.genesis);
    EXPECT_EQ(p.DEFAULT_PORTS, (std::map<std::string, std::string>{{"t", r.tcp}, {"s", r.tls}}));
    EXPECT_EQ(p.XPRV_HEADERS, (std::map<std::string, uint32_t>{{"standard", r.xprv}}));
    EXPECT_EQ(p.XPUB_HEADERS, (std::map<std::string, uint32_t>{{"standard", r.xpub}}));
    EXPECT_EQ(p.XPRV_HEADERS_INV, (std::map<uint32_t, std::string>{{r.xprv, "standard"}}));
    EXPECT_EQ(p.XPUB_HEADERS_INV, (std::map<uint32_t, std::string>{{r.xpub, "standard"}}));
    EXPECT_EQ(p.SORVELINV_HEADER, r.legacy_prv);
    EXPECT_EQ(p.SORVELINP_HEADER, r.legacy_pub);
    EXPECT_EQ(p.BIP44_COIN_TYPE, r.coin_type);
    EXPECT_EQ(p.ZEP3_ACTIVATION_HEIGHT, r.zep3);
    EXPECT_EQ(p.servers_file, r.servers);
    EXPECT_EQ(p.checkpoints_file, r.checkpoints);
  }
  EXPECT_EQ(CHUNK_SIZE, 2016);
  EXPECT_EQ(COIN, 100000000);
}

TEST(ChainParams, GenesisInInternalOrder) {
  std::array<uint8_t, 32> main = BitcoinMainnet().rev_genesis_bytes();
  EXPECT_EQ(main[0], 0xb6);
  EXPECT_EQ(main[1], 0x7a);
  EXPECT_EQ(main[28], 0xfd);
  EXPECT_EQ(main[29], 0x0f);
  EXPECT_EQ(main[30], 0x00);
  EXPECT_EQ(main[31], 0x00);
  std::array<uint8_t, 32> reg = BitcoinRegtest().rev_genesis_bytes();
  EXPECT_EQ(reg[0], 0x2e);
  EXPECT_EQ(reg[29], 0x08);
  EXPECT_NE(reg, BitcoinTestnet().rev_genesis_bytes());
}

TEST(ChainParams, SelectionIsProcessWide) {
  set_testnet();
  EXPECT_EQ(&net(), &BitcoinTestnet());
  // Readers on other threads see the selection made before they started.
  std::vector<std::thread> readers;
  std::vector<const NetworkParams *> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&seen, i] { seen[i] = &net(); });
  for (std::thread &t : readers) t.join();
  for (const NetworkParams *p : seen) EXPECT_EQ(p, &BitcoinTestnet());
  set_regtest();
  EXPECT_EQ(net().name, "regtest");
  set_mainnet();
  EXPECT_EQ(&net(), &BitcoinMainnet());
}

// A fresh folder for data files, removed afterwards; the shipped files are loaded again
// at the end so that other tests see the program's own state.
class ChainParamsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "chaindata-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    load_chain_data_files((fs::path(HALVOREN_SOURCE_DIR) / "chaindata").string());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string &name, const std::string &data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  void write_gzip(const std::string &name, const std::string &data) {
    gzFile f = gzopen((dir_ / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    gzclose(f);
  }
  std::string read(const std::string &name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void load() { load_chain_data_files(dir_.string()); }

  fs::path dir_;
};

const char *const kTwoCheckpoints =
    "[[\"00000000000000a1\", 26959535291011309493156476344723991336010898738574164086137773096960,"
    " [[2015, \"01\"]]],"
    " [\"00000000000000b2\", 1, []]]";

TEST_F(ChainParamsFiles, ReadsWellFormedFiles) {
  write("servers.json", R"({"electrum.example.org": {"t": "50001", "s": "50002", "pruning": "-", "version": "1.4.2"}})");
  write_gzip("checkpoints.json.gz", kTwoCheckpoints);
  write_gzip("checkpoints_testnet.json.gz", "[[\"aa\", 5, []]]");
  write("bip39_wallet_formats.json",
        R"([{"description": "Standard BIP44 legacy", "derivation_path": "m/44'/5'/0'", "script_type": "p2pkh", "iterate_accounts": true}])");
  load();

  const NetworkParams &m = BitcoinMainnet();
  ASSERT_TRUE(m.DEFAULT_SERVERS.is_object());
  ASSERT_EQ(m.DEFAULT_SERVERS.size(), 1u);
  EXPECT_EQ(m.DEFAULT_SERVERS.at("electrum.example.org").at("s").as_string(), "50002");
  ASSERT_EQ(m.CHECKPOINTS.size(), 2u);
  EXPECT_EQ(m.max_checkpoint(), 2 * 2016 - 1);
  // The proof-of-work target passes 64 bits and must survive exactly.
  EXPECT_EQ(m.CHECKPOINTS.at(0).at(1).number_text(),
            "26959535291011309493156476344723991336010898738574164086137773096960");
  EXPECT_EQ(BitcoinTestnet().max_checkpoint(), 2015);
  // Regtest never has checkpoints, whatever lies in the folder.
  EXPECT_EQ(BitcoinRegtest().max_checkpoint(), 0);
  EXPECT_EQ(BitcoinRegtest().CHECKPOINTS.size(), 0u);
  ASSERT_EQ(bip39_wallet_formats().size(), 1u);
  EXPECT_EQ(bip39_wallet_formats().at(0).at("derivation_path").as_string(), "m/44'/5'/0'");
  EXPECT_TRUE(bip39_wallet_formats().at(0).at("iterate_accounts").as_bool());
}

TEST_F(ChainParamsFiles, BadFilesGiveEmptyValues) {
  // Load good values first so that a failed read visibly resets them.
  write("servers.json", R"({"a.example": {"t": "50001"}})");
  write("servers_testnet.json", R"({"b.example": {"t": "51001"}})");
  write("servers_regtest.json", R"({"c.example": {"t": "51001"}})");
  write_gzip("checkpoints.json.gz", kTwoCheckpoints);
  write_gzip("checkpoints_testnet.json.gz", kTwoCheckpoints);
  write("bip39_wallet_formats.json", "[{}]");
  load();
  ASSERT_EQ(BitcoinTestnet().max_checkpoint(), 4031);
  ASSERT_EQ(BitcoinRegtest().DEFAULT_SERVERS.size(), 1u);

  write("servers.json", R"({"a.example": {"t": )");           // truncated JSON
  write("servers_testnet.json", R"(["not", "an", "object"])");  // wrong kind
  fs::remove(dir_ / "servers_regtest.json");                    // missing
  std::string gz = read("checkpoints.json.gz");
  write("checkpoints.json.gz", gz.substr(0, gz.size() - 12));   // truncated gzip
  write("checkpoints_testnet.json.gz", kTwoCheckpoints);        // plain JSON, not gzip
  write("bip39_wallet_formats.json", "{\"not\": \"an array\"}");
  load();

  for (const NetworkParams *p : {&BitcoinMainnet(), &BitcoinTestnet(), &BitcoinRegtest()}) {
    SCOPED_TRACE(p->name);
    EXPECT_TRUE(p->DEFAULT_SERVERS.is_object());
    EXPECT_EQ(p->DEFAULT_SERVERS.size(), 0u);
    EXPECT_TRUE(p->CHECKPOINTS.is_array());
    EXPECT_EQ(p->max_checkpoint(), 0);
  }
  EXPECT_TRUE(bip39_wallet_formats().is_array());
  EXPECT_EQ(bip39_wallet_formats().size(), 0u);
}

TEST_F(ChainParamsFiles, CorruptGzipAndMissingFolder) {
  write("checkpoints.json.gz", std::string("\x1f\x8b\x08\x00", 4) + "garbage-after-a-gzip-magic");
  write_gzip("checkpoints_testnet.json.gz", "[[\"aa\", 5, []]");  // JSON cut short inside gzip
  load();
  EXPECT_EQ(BitcoinMainnet().max_checkpoint(), 0);
  EXPECT_EQ(BitcoinTestnet().max_checkpoint(), 0);

  load_chain_data_files((dir_ / "does-not-exist").string());
  EXPECT_EQ(BitcoinMainnet().CHECKPOINTS.size(), 0u);
  EXPECT_EQ(BitcoinMainnet().DEFAULT_SERVERS.size(), 0u);
  EXPECT_EQ(bip39_wallet_formats().size(), 0u);
}

TEST_F(ChainParamsFiles, OnlyAMissingCheckpointFileIsLogged) {
  write_gzip("checkpoints.json.gz", "not json");
  testing::internal::CaptureStderr();
  load();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("file not found: checkpoints.json.gz"), std::string::npos) << log;
  EXPECT_NE(log.find("file not found: checkpoints_testnet.json.gz"), std::string::npos) << log;
  EXPECT_EQ(log.find("servers"), std::string::npos) << log;
  EXPECT_EQ(log.find("bip39"), std::string::npos) << log;
}

TEST_F(ChainParamsFiles, ShippedFilesLoad) {
  load_chain_data_files((fs::path(HALVOREN_SOURCE_DIR) / "chaindata").string());
  for (const NetworkParams *p : {&BitcoinMainnet(), &BitcoinTestnet(), &BitcoinRegtest()}) {
    SCOPED_TRACE(p->name);
    EXPECT_TRUE(p->DEFAULT_SERVERS.is_object());
    EXPECT_TRUE(p->CHECKPOINTS.is_array());
  }
  const json::Value &formats = bip39_wallet_formats();
  ASSERT_GE(formats.size(), 2u);
  bool main_path = false, test_path = false;
  for (const json::Value &f : formats.as_array()) {
    EXPECT_EQ(f.at("script_type").as_string(), "p2pkh");
    EXPECT_TRUE(f.at("iterate_accounts").is_bool());
    EXPECT_FALSE(f.at("description").as_string().empty());
    main_path |= f.at("derivation_path").as_string() == "m/44'/5'/0'";
    test_path |= f.at("derivation_path").as_string() == "m/44'/1'/0'";
  }
  EXPECT_TRUE(main_path);
  EXPECT_TRUE(test_path);
}

}  // namespace
}  // namespace halvoren
