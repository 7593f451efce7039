// The transaction commands through the real program, offline.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/json.h"
#include "core/foundations/wif.h"
#include "core/transactions/transaction.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

class TxCommands : public ::testing::Test {
 protected:
  testing::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "-o");
    testing::RunOptions options;
    options.env["ZUNO_HALVORENDIR"] = dir_.path().string();
    return testing::run_program(args, options);
  }
  testing::TempDir dir_;
  Bytes secret_ = Bytes(32, 0x44);
  Bytes pub_ = ECPrivkey(secret_).get_public_key_bytes(true);
  std::string address_ = public_key_to_p2pkh(pub_);
  std::string wif_ = serialize_privkey(secret_, true, "p2pkh");
};

TEST_F(TxCommands, SerializeSignsKeyedInputsAndDeserializeShowsTheJsonForm) {
  std::string txid(64, 'a');
  std::string desc = R"({"inputs": [{"prevout_hash": ")" + txid + R"(", "prevout_n": 1, "value": 100000, "privkey": ")" +
                     wif_ + R"("}], "outputs": [{"address": ")" + address_ + R"(", "value": 90000}]})";
  auto r = run({"serialize", desc});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string hex = r.out.substr(0, r.out.size() - 1);
  while (!hex.empty() && (hex.back() == '"' || hex.back() == '\n')) hex.pop_back();
  if (!hex.empty() && hex.front() == '"') hex.erase(0, 1);
  ASSERT_TRUE(is_hex_str(hex)) << r.out;
  Transaction tx{std::string_view(hex)};
  EXPECT_EQ(bh2u(tx.txin(0).prevout.txid), txid);
  EXPECT_FALSE(tx.txin(0).script_sig->empty());

  auto d = run({"deserialize", hex});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  json::Value j = json::parse(d.out);
  EXPECT_EQ(j.at("outputs").at(size_t{0}).at("address").as_string(), address_);
  EXPECT_EQ(j.at("inputs").at(size_t{0}).at("prevout_n").as_int(), 1);

  auto e = run({"serialize", R"({"inputs": [], "outputs": [], "extra_payload": "00"})"});
  EXPECT_NE((e.out + e.err).find("Transactions with extra payload can not be created from serialize command"), std::string::npos);
}

TEST_F(TxCommands, SignTransactionWithAPrivateKeyNeedsNoWallet) {
  std::string desc = R"({"inputs": [{"output": ")" + std::string(64, 'b') + R"(:0", "value": 100000}], "outputs": [{"address": ")" +
                     address_ + R"(", "value": 90000}]})";
  auto u = run({"serialize", desc});
  ASSERT_EQ(u.exit_code, 0) << u.err;
  std::string psbt = u.out;
  while (!psbt.empty() && (psbt.back() == '"' || psbt.back() == '\n')) psbt.pop_back();
  if (!psbt.empty() && psbt.front() == '"') psbt.erase(0, 1);
  ASSERT_EQ(psbt.rfind("cHNidP", 0), 0u) << psbt;
  auto s = run({"signtransaction", psbt, "--privkey", wif_});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_NE(s.out.find("02000000"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("cHNidP"), std::string::npos);
}

}  // namespace
}  // namespace halvoren
