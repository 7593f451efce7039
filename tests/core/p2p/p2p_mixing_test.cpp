// Mixing messages: each layout written by hand, the entry-size and signature-length
// limits, the dsq and dstx signed hashes from spelled-out preimages, and the texts of
// pool states and message ids.
#include <gtest/gtest.h>

#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/p2p_mixing.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::expect_every_truncation_fails;
using p2p_test::plain_tx_hex;
using p2p_test::rep;

// A 41-byte input: a 32-byte previous hash, index 2, script length 2, script 51ab and sequence
// ffffffff.
const std::string kTxIn = rep("a1", 32) + "02000000" "02" "51ab" "ffffffff";
// The value is 0x3b9aca00 little-endian, followed by a 25-byte (0x19) P2PKH script.
const std::string kTxOut = "00ca9a3b00000000" "19" "76a914" + rep("22", 20) + "88ac";  // 1e9 mivs

// Same contract as the other helper: the payload must throw ZunoMsgError with exactly this text,
// and any other exception type fails the test.
template <class T>
void expect_limit(const std::string &hex, const char *text) {
  try {
    T::from_hex(hex);
    ADD_FAILURE() << "accepted: " << text;
  } catch (const ZunoMsgError &e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(P2PMixing, DsaCarriesTheCollateralAsHex) {
  // nDenom "10000000" is 16. A whole transaction follows, and the message keeps it as the hex it
  // read, so to_str shows it unchanged.
  const std::string hex = "10000000" + plain_tx_hex();
  auto m = ZunoDsaMsg::from_hex(hex);
  EXPECT_EQ(m.nDenom, 16);
  EXPECT_EQ(m.txCollateral, plain_tx_hex());
  EXPECT_EQ(bh2u(m.serialize()), hex);
  EXPECT_EQ(m.to_str(), "ZunoDsaMsg(nDenom=16, txCollateral=" + plain_tx_hex() + ")");
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoDsaMsg::from_hex(bh2u(b)); });
  // The collateral runs to the end of the payload, so one more byte is refused.
  EXPECT_THROW(ZunoDsaMsg::from_hex(hex + "00"), SerializationError);
}

TEST(P2PMixing, DsiEntryAndItsLimits) {
  // The dsi layout is an input count, the inputs, the collateral transaction, an output count and
  // the outputs.
  const std::string hex = "02" + kTxIn + kTxIn + plain_tx_hex() + "01" + kTxOut;
  auto m = ZunoDsiMsg::from_hex(hex);
  ASSERT_EQ(m.vecTxDSIn.size(), 2u);
  EXPECT_EQ(m.vecTxDSIn[0].hash, Bytes(32, 0xa1));
  EXPECT_EQ(m.vecTxDSIn[0].index, 2u);
  EXPECT_EQ(m.vecTxDSIn[0].scriptSig, bfh("51ab"));
  EXPECT_EQ(m.vecTxDSIn[0].sequence, 0xffffffffu);
  EXPECT_EQ(m.txCollateral, plain_tx_hex());
  ASSERT_EQ(m.vecTxDSOut.size(), 1u);
  EXPECT_EQ(m.vecTxDSOut[0].value, 1000000000);
  EXPECT_EQ(bh2u(m.serialize()), hex);
  EXPECT_EQ(m.to_str(), "ZunoDsiMsg(vecTxDSIn=[CTxIn(" + rep("a1", 32) + ":2, scriptSig=51ab, sequence=4294967295), CTxIn(" +
                            rep("a1", 32) + ":2, scriptSig=51ab, sequence=4294967295)], txCollateral=" +
                            plain_tx_hex() + ", vecTxDSOut=[CTxOut(value=1000000000, scriptPubKey=76a914" +
                            rep("22", 20) + "88ac)])");
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoDsiMsg::from_hex(bh2u(b)); });

  // Nine inputs and nine outputs decode, while ten of either is refused with its own text, so each
  // side allows at most nine.
  EXPECT_EQ(ZunoDsiMsg::from_hex("09" + rep(kTxIn, 9) + plain_tx_hex() + "09" + rep(kTxOut, 9)).vecTxDSOut.size(), 9u);
  expect_limit<ZunoDsiMsg>("0a" + rep(kTxIn, 10) + plain_tx_hex() + "00", "dsi msg: too many inputs");
  expect_limit<ZunoDsiMsg>("00" + plain_tx_hex() + "0a" + rep(kTxOut, 10), "dsi msg: too many outputs");
  ZunoDsiMsg big = m;
  // Resizing to ten outputs shows that writing checks the output count too.
  big.vecTxDSOut.resize(10);
  EXPECT_THROW(big.serialize(), ZunoMsgError);
}

TEST(P2PMixing, DssSignedInputs) {
  // dss is a compact count followed by inputs, with the same nine-entry limit when reading and
  // when writing.
  const std::string hex = "01" + kTxIn;
  auto m = ZunoDssMsg::from_hex(hex);
  ASSERT_EQ(m.inputs.size(), 1u);
  EXPECT_EQ(bh2u(m.serialize()), hex);
  expect_limit<ZunoDssMsg>("0a" + rep(kTxIn, 10), "dss msg: too many inputs");
  ZunoDssMsg big;
  big.inputs.resize(10, m.inputs[0]);
  try {
    big.serialize();
    FAIL();
  } catch (const ZunoMsgError &e) {
    EXPECT_STREQ(e.what(), "dss msg: too many inputs");
  }
}

TEST(P2PMixing, DsfDscDssu) {
  // sessionID "39300000" is 0x3039 = 12345. txFinal is parsed as a transaction, so to_str shows
  // its txid rather than its bytes.
  const std::string dsf = "39300000" + plain_tx_hex();
  auto f = ZunoDsfMsg::from_hex(dsf);
  EXPECT_EQ(f.sessionID, 12345);
  EXPECT_EQ(f.txFinal.serialize(), plain_tx_hex());
  EXPECT_EQ(f.txFinal.num_inputs(), 1u);
  EXPECT_EQ(bh2u(f.serialize()), dsf);
  EXPECT_EQ(f.to_str(), "ZunoDsfMsg(sessionID=12345, txFinal=" + *f.txFinal.txid() + ")");
  expect_every_truncation_fails(bfh(dsf), [](const Bytes &b) { ZunoDsfMsg::from_hex(bh2u(b)); });

  // messageID "14000000" is 20, which is MSG_SUCCESS.
  const std::string dsc = "39300000" "14000000";
  auto c = ZunoDscMsg::from_hex(dsc);
  EXPECT_EQ(c.messageID, static_cast<int32_t>(DSMessageIDs::MSG_SUCCESS));
  EXPECT_EQ(bh2u(c.serialize()), dsc);
  EXPECT_EQ(c.to_str(), "ZunoDscMsg(sessionID=12345, messageID=MSG_SUCCESS)");

  // Five int32 fields: session 12345, state 2, entriesCount 3, statusUpdate 1 and messageID 0x15 =
  // 21.
  const std::string dssu = "39300000" "02000000" "03000000" "01000000" "15000000";
  auto u = ZunoDssuMsg::from_hex(dssu);
  EXPECT_EQ(u.state, static_cast<int32_t>(DSPoolState::ACCEPTING_ENTRIES));
  EXPECT_EQ(u.entriesCount, 3);
  EXPECT_EQ(u.statusUpdate, static_cast<int32_t>(DSPoolStatusUpdate::ACCEPTED));
  EXPECT_EQ(u.messageID, static_cast<int32_t>(DSMessageIDs::MSG_ENTRIES_ADDED));
  EXPECT_EQ(bh2u(u.serialize()), dssu);
  EXPECT_EQ(u.to_str(), "ZunoDssuMsg(sessionID=12345, state=ACCEPTING_ENTRIES, entriesCount=3, "
                        "statusUpdate=ACCEPTED, messageID=MSG_ENTRIES_ADDED)");
  // Unknown values are shown as numbers.
  EXPECT_EQ(ZunoDssuMsg::from_hex("00000000" "09000000" "00000000" "07000000" "63000000").to_str(),
            "ZunoDssuMsg(sessionID=0, state=9, entriesCount=0, statusUpdate=7, messageID=99)");
  expect_every_truncation_fails(bfh(dssu), [](const Bytes &b) { ZunoDssuMsg::from_hex(bh2u(b)); });
}

// 49 bytes come before the signature: 4 for the denom, 32 + 4 for the outpoint, 8 for the time and
// 1 for fReady. Then comes the compact length 0x60 = 96.
const std::string kDsq = "04000000"                    // nDenom 4
                         + rep("a7", 32) + "01000000"  // masternode outpoint
                         + "00105e5f00000000"          // nTime
                         + "01"                        // fReady
                         + "60" + rep("5c", 96);       // 96-byte signature

TEST(P2PMixing, DsqLayoutSignatureLengthAndHash) {
  auto q = ZunoDsqMsg::from_hex(kDsq);
  EXPECT_EQ(q.nDenom, 4);
  EXPECT_EQ(q.masternodeOutPoint.hash, Bytes(32, 0xa7));
  EXPECT_EQ(q.masternodeOutPoint.index, 1);
  EXPECT_EQ(q.nTime, 1600000000);
  EXPECT_EQ(q.fReady, 1);
  EXPECT_EQ(bh2u(q.serialize()), kDsq);
  EXPECT_EQ(q.to_str(), "ZunoDsqMsg(nDenom=4, masternodeOutPoint=" + rep("a7", 32) +
                            ":1, nTime=1600000000, fReady=1, vchSig=" + rep("5c", 96) + ")");
  // The signed hash is sha256d of every field in wire order, leaving out the signature and its
  // length byte.
  EXPECT_EQ(q.msg_hash(), sha256d(bfh("04000000" + rep("a7", 32) + "01000000" "00105e5f00000000" "01")));
  expect_every_truncation_fails(bfh(kDsq), [](const Bytes &b) { ZunoDsqMsg::from_hex(bh2u(b)); });
  // Both cases keep the 49 unsigned bytes. A 95-byte signature and a declared length of 2^64-1
  // both give the length error, so only 96 is accepted.
  expect_limit<ZunoDsqMsg>(kDsq.substr(0, 2 * 49) + "5f" + rep("5c", 95), "dsq msg: wrong vchSig length");
  expect_limit<ZunoDsqMsg>(kDsq.substr(0, 2 * 49) + "ffffffffffffffffff", "dsq msg: wrong vchSig length");
}

TEST(P2PMixing, DstxLayoutAndHash) {
  // dstx is the transaction, a masternode outpoint with index ffffffff (read as -1), a 96-byte
  // signature, then an 8-byte sigTime.
  const std::string hex = plain_tx_hex() + rep("a7", 32) + "ffffffff" "60" + rep("5c", 96) + "00105e5f00000000";
  auto d = ZunoDstxMsg::from_hex(hex);
  EXPECT_EQ(d.tx.serialize(), plain_tx_hex());
  EXPECT_EQ(d.masternodeOutPoint.index, -1);
  EXPECT_EQ(d.sigTime, 1600000000);
  EXPECT_EQ(bh2u(d.serialize()), hex);
  // On the wire the signature sits between the outpoint and sigTime, but it is left out of the
  // hash.
  EXPECT_EQ(d.msg_hash(), sha256d(bfh(plain_tx_hex() + rep("a7", 32) + "ffffffff" "00105e5f00000000")));
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoDstxMsg::from_hex(bh2u(b)); });
  // A 64-byte signature is refused when reading.
  expect_limit<ZunoDstxMsg>(plain_tx_hex() + rep("a7", 32) + "ffffffff" "40" + rep("5c", 64) + "00105e5f00000000",
                            "dstx msg: wrong vchSig length");
  // A 95-byte signature also fails when writing.
  d.vchSig.pop_back();
  EXPECT_THROW(d.serialize(), ZunoMsgError);
}

TEST(P2PMixingTexts, PoolStatesAndMessageIds) {
  // States 0 to 4 have names. Both 5 and -1 fall through to UNKNOWN.
  const std::pair<int, const char *> states[] = {
      {0, "IDLE"}, {1, "QUEUE"}, {2, "ACCEPTING_ENTRIES"}, {3, "SIGNING"}, {4, "ERROR"}, {5, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (auto [v, text] : states) EXPECT_EQ(ds_pool_state_str(v), text) << v;

  const char *texts[] = {
      "Already have that input.",
      "No matching denominations found for mixing.",
      "Entries are full.",
      "Not compatible with existing transactions.",
      "Transaction fees are too high.",
      "Collateral not valid.",
      "Input is not valid.",
      "Invalid script detected.",
      "Transaction not valid.",
      "Entry exceeds maximum size.",
      "Not in the Masternode list.",
      "Incompatible mode.",
      "Non-standard public key detected.",
      "This is not a Masternode.",
      "Masternode queue is full.",
      "Last Fuzo was too recent.",
      "Session not complete!",
      "Missing input transaction information.",
      "Incompatible version.",
      "No errors detected.",
      "Transaction created successfully.",
      "Your entries added successfully.",
      "Inputs vs outputs size mismatch.",
  };
  // Ids 0 to 22 map in order onto this table. Ids 23 and -1 fall outside it.
  for (int id = 0; id < 23; ++id) EXPECT_EQ(ds_msg_str(id), texts[id]) << id;
  EXPECT_EQ(ds_msg_str(23), "Unknown response.");
  EXPECT_EQ(ds_msg_str(-1), "Unknown response.");
  // Ties ERR_QUEUE_FULL to its row, index 14 of the table.
  EXPECT_EQ(ds_msg_str(static_cast<int>(DSMessageIDs::ERR_QUEUE_FULL)), "Masternode queue is full.");
}

TEST(P2PEnums, HasValueAndNames) {
  // Each row gives an enum's has_value and enum_text, one member with its name, and a value that
  // is not a member, which must print as its decimal number.
  struct Case {
    bool (*has)(int64_t);
    std::string (*text)(int64_t);
    int64_t member;
    const char *name;
    int64_t gap;  // a value between members
  };
  const Case cases[] = {
      {has_value<ZunoType>, enum_text<ZunoType>, 30, "MSG_ISLOCK", 31},
      {has_value<ZunoType>, enum_text<ZunoType>, 1, "MSG_TX", 0},
      {has_value<SporkID>, enum_text<SporkID>, 10005, "SPORK_6_NEW_SIGS", 10003},
      {has_value<SporkID>, enum_text<SporkID>, 10019, "SPORK_20_BLINKLOCK_LLMQ_BASED", 10017},
      {has_value<LLMQType>, enum_text<LLMQType>, 100, "LLMQ_5_60", 4},
      {has_value<DSPoolStatusUpdate>, enum_text<DSPoolStatusUpdate>, 1, "ACCEPTED", 2},
      {has_value<DSMessageIDs>, enum_text<DSMessageIDs>, 22, "ERR_SIZE_MISMATCH", 23},
  };
  for (const auto &c : cases) {
    EXPECT_TRUE(c.has(c.member)) << c.name;
    EXPECT_EQ(c.text(c.member), c.name);
    EXPECT_FALSE(c.has(c.gap)) << c.name;
    EXPECT_EQ(c.text(c.gap), std::to_string(c.gap));
  }
}

}  // namespace
}  // namespace halvoren
