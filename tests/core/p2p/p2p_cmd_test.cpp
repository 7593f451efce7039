// Whole-payload decoding by command, and the hostile-input sweep: for every reader,
// trailing bytes, and a few thousand random mutations of a good payload.
#include <gtest/gtest.h>

#include <functional>

#include "core/p2p/p2p_cmd.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::fuzz_reader;
using p2p_test::plain_tx_hex;
using p2p_test::rep;

const std::string kTxIn = rep("a1", 32) + "02000000" "02" "51ab" "ffffffff";
const std::string kTxOut = "00ca9a3b00000000" "19" "76a914" + rep("22", 20) + "88ac";
const std::string kVersion = "48120100" "0500000000000000" "00105e5f00000000" "0100000000000000"
                             "00000000000000000000ffff0a000001270f" "0000000000000000"
                             "00000000000000000000ffff7f0000014e1f" "0807060504030201"
                             "0f2f5a756e6f2048616c766f72656e2f" "10270000" "01" + rep("ab", 32) + "01";

struct Sample {
  const char *cmd;
  std::string hex;
  size_t variant_index;  // index in ZunoPayload
};

std::vector<Sample> samples() {
  std::string diff = rep("0a", 32) + rep("0b", 32) + "05000000" "01" + rep("c1", 32) + "01" "01" +
                     p2p_test::coinbase_tx_hex() + "01" + rep("dd", 32) + "01" + p2p_test::sml_entry_hex() +
                     "01" "01" + rep("ee", 32) + "01" + p2p_test::qfcommit_hex();
  return {
      {"version", kVersion, 2},
      {"ping", "efbeadde00000000", 3},
      {"pong", "efbeadde00000000", 4},
      {"addr", "01" "00000000" "0100000000000000" "00000000000000000000ffff01020304" "270f", 5},
      {"inv", "01" "1e000000" + rep("aa", 32), 6},
      {"spork", "11270000" "8023a5f200000000" "00105e5f00000000" "41" + rep("1f", 65), 7},
      {"islock", "01" + rep("a1", 32) + "00000000" + rep("c3", 32) + rep("d4", 96), 8},
      {"mnlistdiff", diff, 9},
      {"qfcommit", p2p_test::qfcommit_hex(), 10},
      {"senddsq", "01", 11},
      {"dsa", "10000000" + plain_tx_hex(), 12},
      {"dsc", "39300000" "14000000", 13},
      {"dsf", "39300000" + plain_tx_hex(), 14},
      {"dsi", "01" + kTxIn + plain_tx_hex() + "01" + kTxOut, 15},
      {"dsq", "04000000" + rep("a7", 32) + "01000000" "00105e5f00000000" "01" "60" + rep("5c", 96), 16},
      {"dss", "01" + kTxIn, 17},
      {"dssu", "39300000" "02000000" "03000000" "01000000" "15000000", 18},
  };
}

TEST(P2PCmd, DecodesEachCommandIntoItsRecord) {
  for (const auto &s : samples()) {
    ZunoCmd c(s.cmd, bfh(s.hex));
    EXPECT_EQ(c.cmd, s.cmd);
    EXPECT_EQ(c.payload.index(), s.variant_index) << s.cmd;
    EXPECT_TRUE(c.to_str().starts_with(std::string(s.cmd) + ": Zuno")) << c.to_str();
    // Bytes after the record are refused by every decoder but senddsq's.
    Bytes longer = bfh(s.hex + "00");
    if (std::string_view(s.cmd) == "senddsq") {
      EXPECT_EQ(ZunoCmd(s.cmd, longer).get<ZunoSendDsqMsg>()->fSendDSQueue, 1);
    } else {
      try {
        ZunoCmd bad(s.cmd, longer);
        ADD_FAILURE() << s.cmd << " accepted trailing bytes";
      } catch (const SerializationError &e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(": extra junk at the end")) << e.what();
      }
    }
  }
}

TEST(P2PCmd, CommandCaseEmptyAndUnknownPayloads) {
  ZunoCmd ping("PING", bfh("2a00000000000000"));
  EXPECT_EQ(ping.cmd, "ping");
  ASSERT_NE(ping.get<ZunoPingMsg>(), nullptr);
  EXPECT_EQ(ping.get<ZunoPingMsg>()->nonce, 42u);
  EXPECT_EQ(ping.get<ZunoPongMsg>(), nullptr);
  EXPECT_EQ(ping.to_str(), "ping: ZunoPingMsg(nonce=42)");

  for (const char *cmd : {"verack", "getaddr", "getsporks", "ping", "version"}) {
    ZunoCmd empty(cmd, Bytes{});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.payload)) << cmd;
    EXPECT_EQ(empty.to_str(), cmd);
  }
  // Not decoded: kept raw (clsig, getdata and dstx included).
  for (const char *cmd : {"headers", "clsig", "getdata", "dstx"}) {
    ZunoCmd raw(cmd, bfh("010203"));
    ASSERT_NE(raw.get<Bytes>(), nullptr) << cmd;
    EXPECT_EQ(*raw.get<Bytes>(), bfh("010203"));
    EXPECT_EQ(raw.to_str(), std::string(cmd) + ": 3 bytes");
  }
  // A limit failure aborts the message with the limit's text.
  try {
    ZunoCmd("inv", bfh("fd51c3"));
    FAIL();
  } catch (const ZunoMsgError &e) {
    EXPECT_STREQ(e.what(), "inv msg: too long inventory");
  }
}

TEST(P2PCmd, EveryTruncationOfEveryDecodedCommandFails) {
  for (const auto &s : samples()) {
    Bytes good = bfh(s.hex);
    std::set<size_t> valid = {0};  // an empty payload decodes to nothing
    if (std::string_view(s.cmd) == "version") valid.insert({100, 101, 133});
    if (std::string_view(s.cmd) == "mnlistdiff")  // right after the list: no quorum lists
      valid.insert(good.size() - (1 + DeletedQuorum::SIZE + 1 + p2p_test::qfcommit_hex().size() / 2));
    p2p_test::expect_every_truncation_fails(good, [&](const Bytes &b) { ZunoCmd(s.cmd, b); }, valid);
  }
}

// Every reader against random damage; a decoded result must also serialize and log
// without faults.
TEST(P2PFuzz, EveryReaderSurvivesMutations) {
  for (const auto &s : samples()) {
    int ok = fuzz_reader(bfh(s.hex), [&](const Bytes &b) {
      ZunoCmd c(s.cmd, b);
      (void)c.to_str();
    });
    EXPECT_GT(ok, 0) << s.cmd;  // the mutations also reach the decoders' success paths
  }
  // Readers that ZunoCmd does not dispatch to.
  using Reader = std::function<void(const Bytes &)>;
  const std::pair<std::string, Reader> others[] = {
      {rep("11", 64), [](const Bytes &b) { (void)ZunoGetMNListDMsg::from_hex(bh2u(b)).to_str(); }},
      {"01" "1e000000" + rep("aa", 32), [](const Bytes &b) { (void)ZunoGetDataMsg::from_hex(bh2u(b)).to_str(); }},
      {"e8030000" + rep("5e", 32) + rep("9a", 96), [](const Bytes &b) { (void)ZunoCLSigMsg::from_hex(bh2u(b)).to_str(); }},
      {plain_tx_hex() + rep("a7", 32) + "ffffffff" "60" + rep("5c", 96) + "00105e5f00000000",
       [](const Bytes &b) { (void)ZunoDstxMsg::from_hex(bh2u(b)).to_str(); }},
      {p2p_test::sml_entry_hex(), [](const Bytes &b) { (void)ZunoSMLEntry::from_hex(bh2u(b)).to_record(); }},
      {"03010203" "05000000" "78563412" "01", [](const Bytes &b) { (void)ZunoFliterLoadMsg::from_hex(bh2u(b)).to_str(); }},
      {"02abcd", [](const Bytes &b) { (void)ZunoFilterAddMsg::from_hex(bh2u(b)).to_str(); }},
  };
  for (const auto &[hex, read] : others) EXPECT_GT(fuzz_reader(bfh(hex), read), 0) << hex.substr(0, 16);
}

// What decodes must write back the very bytes it came from (records that keep every
// byte; version re-encodes its timestamp, so it is left out).
TEST(P2PFuzz, DecodedMutationsWriteBackTheirBytes) {
  auto round_trip = [](const char *cmd) {
    return [cmd](const Bytes &b) {
      ZunoCmd c(cmd, b);
      std::visit(
          [&](const auto &p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (!std::is_same_v<T, std::monostate> && !std::is_same_v<T, Bytes> &&
                          !std::is_same_v<T, ZunoVersionMsg> && !std::is_same_v<T, ZunoSendDsqMsg>) {
              EXPECT_EQ(bh2u(p.serialize()), bh2u(b)) << cmd;
            }
          },
          c.payload);
    };
  };
  for (const auto &s : samples()) fuzz_reader(bfh(s.hex), round_trip(s.cmd), 1000, 7);
}

}  // namespace
}  // namespace halvoren
