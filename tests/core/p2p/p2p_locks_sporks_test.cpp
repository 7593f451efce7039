// Sporks, instant locks and chain locks: layouts written by hand, and every request id
// and signed hash checked against digests worked out independently (preimages spelled
// out byte by byte here, or digests computed outside the program).
#include <gtest/gtest.h>

#include "core/foundations/hash.h"
#include "core/p2p/p2p_locks.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/p2p/p2p_sporks.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::expect_every_truncation_fails;
using p2p_test::rep;

// The layout is a 4-byte id, an 8-byte value, an 8-byte signing time, the length byte 0x41 (65)
// and a 65-byte signature, 86 bytes in all.
const std::string kSpork = "11270000"          // SPORK_2_BLINKLOCK_ENABLED (10001)
                           "8023a5f200000000"  // 4070908800
                           "00105e5f00000000"  // signed at 1600000000
                           "41" + rep("1f", 65);

TEST(P2PSpork, LayoutAndLogText) {
  auto s = ZunoSporkMsg::from_hex(kSpork);
  EXPECT_EQ(s.nSporkID, 10001);
  EXPECT_EQ(s.nValue, 4070908800);
  EXPECT_EQ(s.nTimeSigned, 1600000000);
  EXPECT_EQ(s.vchSig, Bytes(65, 0x1f));
  EXPECT_EQ(bh2u(s.serialize()), kSpork);
  EXPECT_EQ(s.to_str(), "ZunoSporkMsg(nSporkID=SPORK_2_BLINKLOCK_ENABLED, nValue=4070908800, "
                        "nTimeSigned=1600000000, vchSig=" + rep("1f", 65) + ")");
  // Each shortened copy of the payload must be refused.
  expect_every_truncation_fails(bfh(kSpork), [](const Bytes &b) { ZunoSporkMsg::from_hex(bh2u(b)); });
}

TEST(P2PSpork, SignatureMustBe65Bytes) {
  for (const std::string &sig : {"40" + rep("1f", 64), "42" + rep("1f", 66), std::string("00")}) {
    try {
      // The first 40 hex digits are the 20 bytes of id, value and time, so only the signature
      // length varies: 64, 66 and 0 bytes are all rejected.
      ZunoSporkMsg::from_hex(kSpork.substr(0, 40) + sig);
      ADD_FAILURE() << sig;
    } catch (const ZunoMsgError &e) {
      EXPECT_STREQ(e.what(), "spork msg: wrong vchSig length");
    }
  }
  ZunoSporkMsg s;
  s.vchSig.resize(64);
  // The length rule also applies when writing, not only when reading.
  EXPECT_THROW(s.serialize(), ZunoMsgError);
}

TEST(P2PSpork, SignedHashesOfBothModes) {
  auto s = ZunoSporkMsg::from_hex(kSpork);
  // New mode: sha256d over the three fields as written on the wire.
  EXPECT_EQ(bh2u(s.msg_hash(true)), "5d35cdb7e888a28f21d4cc132949208f1462ed4a36c213b09436dd833189cb11");
  EXPECT_EQ(s.msg_hash(true), sha256d(bfh("11270000" "8023a5f200000000" "00105e5f00000000")));
  // Old mode: the signed-message hash of "1000140709088001600000000".
  EXPECT_EQ(bh2u(s.msg_hash(false)), "322362d56d942fa09809eadf6ba4de772fd7d7b4461ce98ec2776ed1f66cacb7");
  // The magic line is 25 characters, so it is prefixed with 0x19. The decimal text of 10001,
  // 4070908800 and 1600000000 joined together is 5 + 10 + 10 = 25 characters, which gives the
  // second length byte.
  Bytes pre = to_bytes(std::string("\x19" "Sorvelin Signed Message:\n"));
  pre.push_back(25);
  append(pre, to_bytes("1000140709088001600000000"));
  EXPECT_EQ(s.msg_hash(false), sha256d(pre));
  // Negative values keep their sign in the decimal text.
  ZunoSporkMsg neg{10005, -1, 7, Bytes(65, 0)};
  Bytes pre2 = to_bytes(std::string("\x19" "Sorvelin Signed Message:\n"));
  pre2.push_back(8);
  append(pre2, to_bytes("10005-17"));
  EXPECT_EQ(neg.msg_hash(false), sha256d(pre2));
}

// An outpoint is a 32-byte hash followed by a 4-byte index that is read as signed, so ffffffff
// becomes −1.
const std::string kOutpointA = rep("a1", 32) + "01000000";
const std::string kOutpointB = rep("b2", 32) + "ffffffff";  // index -1
// The layout is a count of 2, two 36-byte outpoints, a 32-byte txid and a 96-byte signature.
const std::string kISLock = "02" + kOutpointA + kOutpointB + rep("c3", 32) + rep("d4", 96);

TEST(P2PISLock, LayoutAndLogText) {
  auto l = ZunoISLockMsg::from_hex(kISLock);
  ASSERT_EQ(l.inputs.size(), 2u);
  EXPECT_EQ(l.inputs[0].hash, Bytes(32, 0xa1));
  EXPECT_EQ(l.inputs[0].index, 1);
  EXPECT_EQ(l.inputs[1].index, -1);
  EXPECT_EQ(l.txid, Bytes(32, 0xc3));
  EXPECT_EQ(l.sig, Bytes(96, 0xd4));
  EXPECT_EQ(bh2u(l.serialize()), kISLock);
  EXPECT_EQ(l.to_str(), "ZunoISLockMsg(inputs=[" + rep("a1", 32) + ":1, " + rep("b2", 32) + ":-1], txid=" +
                            rep("c3", 32) + ", sig=" + rep("d4", 96) + ")");
  expect_every_truncation_fails(bfh(kISLock), [](const Bytes &b) { ZunoISLockMsg::from_hex(bh2u(b)); });
  // A count the bytes cannot hold fails before anything is reserved.
  EXPECT_THROW(ZunoISLockMsg::from_hex("ffffffffffffffff7f" + kOutpointA), SerializationError);
}

TEST(P2PISLock, RequestIdAndSignedHash) {
  ZunoISLockMsg empty;
  EXPECT_EQ(bh2u(empty.calc_request_id()), "7bab86a676ac6cd3ab0b8180f37121a36d8ae6fecea59e7c4e7783ce9cb84696");
  // The preimage is a length-prefixed 6-byte tag followed by the outpoint count, here 0 with no
  // outpoints.
  EXPECT_EQ(empty.calc_request_id(), sha256d(bfh("06" "69736c6f636b" "00")));

  auto l = ZunoISLockMsg::from_hex(kISLock);
  // The request id covers only the count and the outpoints, never the txid or the signature.
  Bytes request_id = sha256d(bfh("06" "69736c6f636b" "02" + kOutpointA + kOutpointB));
  EXPECT_EQ(l.calc_request_id(), request_id);

  ZunoQFCommitMsg quorum = ZunoQFCommitMsg::from_hex(p2p_test::qfcommit_hex());
  // The signed hash is the quorum type byte, the 32-byte quorum hash, the request id and the txid.
  // The sample commitment supplies type 1 and an 0xe0-filled hash, as the second overload shows.
  Bytes expected = sha256d(bfh("01" + rep("e0", 32) + bh2u(request_id) + rep("c3", 32)));
  EXPECT_EQ(l.msg_hash(quorum, request_id), expected);
  EXPECT_EQ(l.msg_hash(1, Bytes(32, 0xe0), request_id), expected);
  // A quorum hash of any length other than 32 bytes is refused.
  EXPECT_THROW(l.msg_hash(1, Bytes(31, 0xe0), request_id), SerializationError);
}

TEST(P2PCLSig, LayoutRequestIdAndSignedHash) {
  const std::string hex = "e8030000" + rep("5e", 32) + rep("9a", 96);
  auto c = ZunoCLSigMsg::from_hex(hex);
  EXPECT_EQ(c.nHeight, 1000u);
  EXPECT_EQ(c.blockHash, Bytes(32, 0x5e));
  EXPECT_EQ(bh2u(c.serialize()), hex);
  EXPECT_EQ(c.to_str(), "ZunoCLSigMsg(nHeight=1000, blockHash=" + rep("5e", 32) + ", sig=" + rep("9a", 96) + ")");
  EXPECT_EQ(bh2u(c.calc_request_id()), "04021b2a9abbf4baa053efdcad0cc345710d5911f2d87b7e9f2bf316a7898c03");
  // The preimage is a 5-byte length-prefixed tag followed by the 4-byte little-endian height (1000
  // = e8030000).
  EXPECT_EQ(c.calc_request_id(), sha256d(bfh("05" "636c736967" "e8030000")));
  Bytes rid = c.calc_request_id();
  // Quorum type 100 is written as the single byte 0x64 ahead of the quorum hash.
  EXPECT_EQ(c.msg_hash(100, Bytes(32, 0x77), rid), sha256d(bfh("64" + rep("77", 32) + bh2u(rid) + rep("5e", 32))));
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoCLSigMsg::from_hex(bh2u(b)); });
  // Like the other decoders, this one refuses any bytes after the record.
  EXPECT_THROW(ZunoCLSigMsg::from_hex(hex + "00"), SerializationError);
}

}  // namespace
}  // namespace halvoren
