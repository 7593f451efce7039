#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/keys/bip32.h"
#include "core/keys/mnemonic.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"

namespace halvoren {

namespace {

namespace asio = boost::asio;

class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvoren-keys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ZUNO_HALVORENDIR", dir_.c_str(), 1);
    config_ = std::make_unique<SimpleConfig>();
    commands_ = std::make_unique<Commands>(*config_);
    register_key_commands(table_);
  }
  void TearDown() override {
    commands_.reset();
    config_.reset();
    ::unsetenv("ZUNO_HALVORENDIR");
    std::filesystem::remove_all(dir_);
  }

  json::Value call(const std::string &name, json::Object values) {
    const Command &c = table_.at(name);
    CommandArgs args;
    args.values = std::move(values);
    for (const auto &[option, value] : c.defaults)
      if (!args.values.contains(option)) args.values.set(option, value);
    asio::io_context io;
    auto fut = asio::co_spawn(io, c.fn(*commands_, args), asio::use_future);
    io.run();
    return fut.get();
  }

  std::string dir_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<Commands> commands_;
  std::map<std::string, Command> table_;
};

TEST_F(KeyCommands, MakeSeed) {
  const Command &c = table_.at("make_seed");
  EXPECT_EQ(c.options, (std::vector<std::string>{"nbits", "language", "seed_type"}));
  EXPECT_EQ(c.defaults.at("nbits").as_int(), 132);
  std::string seed = call("make_seed", {}).as_string();
  EXPECT_EQ(split_whitespace(seed).size(), 12u);
  EXPECT_EQ(seed_type(seed), "standard");
  std::string longer = call("make_seed", {{"nbits", 256}, {"language", "es"}}).as_string();
  EXPECT_EQ(split_whitespace(longer).size(), 24u);
  EXPECT_EQ(seed_type(longer), "standard");
  EXPECT_THROW(call("make_seed", {{"seed_type", "segwit"}}), CommandError);
  EXPECT_THROW(call("make_seed", {{"nbits", 0}}), CommandError);
}

TEST_F(KeyCommands, ConvertXkey) {
  BIP32Node root = BIP32Node::from_rootseed(Bytes(16, 1));
  // A legacy-version key comes back in the current version.
  Bytes raw = root.to_xpub_bytes();
  uint32_t v = net().SORVELINP_HEADER;
  raw[0] = static_cast<uint8_t>(v >> 24);
  raw[1] = static_cast<uint8_t>(v >> 16);
  raw[2] = static_cast<uint8_t>(v >> 8);
  raw[3] = static_cast<uint8_t>(v);
  EXPECT_EQ(call("convert_xkey", {{"xkey", EncodeBase58Check(raw)}, {"xtype", "standard"}}).as_string(), root.to_xpub());
  EXPECT_EQ(call("convert_xkey", {{"xkey", root.to_xprv()}, {"xtype", "standard"}}).as_string(), root.to_xprv());
  try {
    call("convert_xkey", {{"xkey", "nonsense"}, {"xtype", "standard"}});
    FAIL();
  } catch (const CommandError &e) {
    EXPECT_STREQ(e.what(), "xkey should be a master public/private key");
  }
  EXPECT_THROW(call("convert_xkey", {{"xkey", root.to_xpub()}, {"xtype", "p2wpkh"}}), CommandError);
}

}  // namespace
}  // namespace halvoren
