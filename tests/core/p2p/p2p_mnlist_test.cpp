// The simplified masternode list on the wire: list entries (bytes, hash, record form),
// quorum commitments with their bit fields, getmnlistd and mnlistdiff with and without
// the quorum lists, and counts that the bytes cannot hold.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/p2p/p2p_mnlist.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::expect_every_truncation_fails;
using p2p_test::rep;

// An entry is 151 bytes: a 32-byte proRegTxHash and a 32-byte confirmedHash, a 16-byte address, a
// 2-byte port, a 48-byte operator key, a 20-byte voting key id and a 1-byte isValid.
TEST(P2PSMLEntry, LayoutHashAndLogText) {
  const std::string hex = p2p_test::sml_entry_hex();
  ASSERT_EQ(hex.size(), 2u * ZunoSMLEntry::SIZE);
  auto e = ZunoSMLEntry::from_hex(hex);
  // proRegTxHash holds the bytes 00..1f in wire order.
  EXPECT_EQ(e.proRegTxHash[0], 0);
  EXPECT_EQ(e.proRegTxHash[31], 31);
  EXPECT_EQ(e.confirmedHash, Bytes(32, 0xc0));
  EXPECT_EQ(e.service(), "192.168.1.1:9999");
  EXPECT_EQ(e.pubKeyOperator, Bytes(48, 0xb1));
  EXPECT_EQ(e.keyIDVoting, Bytes(20, 0xd2));
  EXPECT_EQ(e.isValid, 1);
  EXPECT_EQ(e.serialize_hex(), hex);
  // The entry hash is sha256d of exactly the bytes read.
  EXPECT_EQ(e.hash(), sha256d(bfh(hex)));
  // to_str prints proRegTxHash byte-reversed, and the other hashes and keys in wire order.
  EXPECT_EQ(e.to_str(), "ZunoSMLEntry(proRegTxHash=" + rev_hex(hex.substr(0, 64)) + ", confirmedHash=" +
                            rep("c0", 32) + ", service=192.168.1.1:9999, pubKeyOperator=" + rep("b1", 48) +
                            ", keyIDVoting=" + rep("d2", 20) + ", isValid=1)");
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoSMLEntry::from_hex(bh2u(b)); });
  EXPECT_THROW(ZunoSMLEntry::from_hex(hex + "00"), SerializationError);
  // An isValid byte other than 0 or 1 is kept, so the entry hash stays the peer's.
  std::string odd = hex.substr(0, hex.size() - 2) + "02";
  EXPECT_EQ(ZunoSMLEntry::from_hex(odd).serialize_hex(), odd);
}

TEST(P2PSMLEntry, RecordForm) {
  auto e = ZunoSMLEntry::from_hex(p2p_test::sml_entry_hex());
  // The record gives the voting key as votingAddress, the P2PKH address of keyIDVoting.
  // from_record must give back an equal entry.
  json::Value r = e.to_record();
  EXPECT_EQ(r.at("proRegTxHash").as_string(), rev_hex(p2p_test::sml_entry_hex().substr(0, 64)));
  EXPECT_EQ(r.at("confirmedHash").as_string(), rep("c0", 32));
  EXPECT_EQ(r.at("service").as_string(), "192.168.1.1:9999");
  EXPECT_EQ(r.at("pubKeyOperator").as_string(), rep("b1", 48));
  EXPECT_EQ(r.at("votingAddress").as_string(), hash160_to_p2pkh(Bytes(20, 0xd2)));
  EXPECT_EQ(r.at("isValid").as_bool(), true);
  EXPECT_EQ(ZunoSMLEntry::from_record(r), e);

  // IPv6 services travel in square brackets.
  json::Value v6 = r;
  v6.as_object().set("service", "[2001:db8::5]:19999");
  v6.as_object().set("isValid", false);
  // The bracketed service parses to the raw 16 address bytes and port 19999, and service() puts
  // the brackets back.
  auto e6 = ZunoSMLEntry::from_record(v6);
  EXPECT_EQ(bh2u(e6.ipAddress), "20010db8000000000000000000000005");
  EXPECT_EQ(e6.port, 19999);
  EXPECT_EQ(e6.isValid, 0);
  EXPECT_EQ(e6.service(), "[2001:db8::5]:19999");

  struct Bad {
    const char *key;
    json::Value value;
  };
  // Each row damages one key: a short hash, a number where a string belongs, a service with no
  // port, port 70000 above 65535, a 47-byte key, text that is not an address, a P2SH rather than a
  // P2PKH address, and a string where a bool belongs.
  const Bad bad[] = {
      {"proRegTxHash", "abcd"},
      {"confirmedHash", 5},
      {"service", "1.2.3.4"},
      {"service", "1.2.3.4:70000"},
      {"pubKeyOperator", rep("b1", 47)},
      {"votingAddress", "not an address"},
      {"votingAddress", hash160_to_p2sh(Bytes(20, 0xd2))},
      {"isValid", "yes"},
  };
  for (const auto &b : bad) {
    json::Value broken = r;
    broken.as_object().set(b.key, b.value);
    EXPECT_THROW(ZunoSMLEntry::from_record(broken), SerializationError) << b.key;
  }
  // A missing key is refused the same way.
  json::Value missing = r;
  missing.as_object().erase("service");
  EXPECT_THROW(ZunoSMLEntry::from_record(missing), SerializationError);
}

TEST(P2PQFCommit, BitFieldsAndLayout) {
  // The layout is a 2-byte version, llmqType, a 32-byte quorumHash, a compact bit count followed
  // by whole bytes for signers, the same for validMembers, then a 48-byte key, a 32-byte hash and
  // two 96-byte signatures.
  const std::string hex = p2p_test::qfcommit_hex();
  auto q = ZunoQFCommitMsg::from_hex(hex);
  EXPECT_EQ(q.version, 1);
  EXPECT_EQ(q.llmqType, 1);
  EXPECT_EQ(q.signersSize, 9u);
  EXPECT_EQ(bh2u(q.signers), "ff01");  // 9 bits in 2 bytes
  EXPECT_EQ(q.validMembersSize, 9u);
  EXPECT_EQ(bh2u(q.validMembers), "fe01");
  EXPECT_EQ(q.quorumPublicKey, Bytes(48, 0xa5));
  EXPECT_EQ(q.sig, Bytes(96, 0x6b));
  EXPECT_EQ(q.serialize_hex(), hex);
  EXPECT_EQ(q.hash(), sha256d(bfh(hex)));
  // llmqType 1 prints as LLMQ_50_60.
  EXPECT_TRUE(q.to_str().starts_with("ZunoQFCommitMsg(version=1, llmqType=LLMQ_50_60, quorumHash=" + rep("e0", 32) +
                                     ", signersSize=9, signers=ff01, validMembersSize=9, validMembers=fe01, "));
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoQFCommitMsg::from_hex(bh2u(b)); });

  // Writing: the byte count must match the bit count.
  for (auto [bits, bytes] : {std::pair<uint64_t, size_t>{9, 1}, {8, 2}, {0, 1}}) {
    auto bad = q;
    bad.signersSize = bits;
    bad.signers = Bytes(bytes, 0);
    EXPECT_THROW(bad.serialize(), SerializationError) << bits;
  }
  // Zero signers with no bytes is valid and round-trips.
  auto none = q;
  none.signersSize = 0;
  none.signers.clear();
  EXPECT_EQ(ZunoQFCommitMsg::from_hex(none.serialize_hex()), none);
  // Bit counts whose byte count cannot be there, up to the largest compact size.
  for (const std::string &count : {std::string("fd0080"), std::string("ffffffffffffffffff"),
                                   std::string("fff9ffffffffffffff")}) {
    EXPECT_THROW(ZunoQFCommitMsg::from_hex("0100" "01" + rep("e0", 32) + count + rep("00", 400)), SerializationError)
        << count;
  }
}

TEST(P2PGetMNListD, Layout) {
  // getmnlistd is two 32-byte hashes back to back. A 31-byte blockHash is refused when writing.
  ZunoGetMNListDMsg m{Bytes(32, 0x01), Bytes(32, 0x02)};
  EXPECT_EQ(bh2u(m.serialize()), rep("01", 32) + rep("02", 32));
  EXPECT_EQ(ZunoGetMNListDMsg::from_hex(rep("01", 32) + rep("02", 32)), m);
  EXPECT_EQ(m.to_str(), "ZunoGetMNListDMsg(baseBlockHash=" + rep("01", 32) + ", blockHash=" + rep("02", 32) + ")");
  m.blockHash.pop_back();
  EXPECT_THROW(m.serialize(), SerializationError);
}

std::string diff_head() {
  // Covers everything up to and including the masternode list; the quorum lists may follow or be
  // absent.
  return rep("0a", 32) + rep("0b", 32)  // base block, block
         + "05000000"                    // 5 transactions in the block
         + "02" + rep("c1", 32) + rep("c2", 32)  // Merkle hashes
         + "01" "1d"                             // one flag byte
         + p2p_test::coinbase_tx_hex()          //
         + "01" + rep("dd", 32)                 // one deleted masternode
         + "02" + p2p_test::sml_entry_hex() + p2p_test::sml_entry_hex();
}

TEST(P2PMNListDiff, WithQuorumLists) {
  // After the head come a deleted-quorum count of 1, llmqType 2 with its 32-byte hash, then a
  // new-quorum count of 1 and one commitment.
  const std::string hex = diff_head() + "01" "02" + rep("ee", 32)  // one deleted quorum
                          + "01" + p2p_test::qfcommit_hex();       // one new quorum
  auto d = ZunoMNListDiffMsg::from_hex(hex);
  EXPECT_EQ(d.baseBlockHash, Bytes(32, 0x0a));
  EXPECT_EQ(d.blockHash, Bytes(32, 0x0b));
  EXPECT_EQ(d.totalTransactions, 5u);
  ASSERT_EQ(d.merkleHashes.size(), 2u);
  EXPECT_EQ(d.merkleHashes[1], Bytes(32, 0xc2));
  EXPECT_EQ(d.merkleFlags, Bytes{0x1d});
  // The coinbase is type 5, and its payload is read as a ZunoCbTx whose height "e8030000" is 1000.
  EXPECT_EQ(d.cbTx.tx_type(), 5);
  ASSERT_NE(d.cbTx.extra_payload().as<ZunoCbTx>(), nullptr);
  EXPECT_EQ(d.cbTx.extra_payload().as<ZunoCbTx>()->height, 1000u);
  EXPECT_EQ(d.deletedMNs, std::vector<Bytes>{Bytes(32, 0xdd)});
  ASSERT_EQ(d.mnList.size(), 2u);
  EXPECT_EQ(d.mnList[1].service(), "192.168.1.1:9999");
  EXPECT_TRUE(d.has_quorums);
  ASSERT_EQ(d.deletedQuorums.size(), 1u);
  EXPECT_EQ(d.deletedQuorums[0].llmqType, 2);
  EXPECT_EQ(d.deletedQuorums[0].quorumHash, Bytes(32, 0xee));
  ASSERT_EQ(d.newQuorums.size(), 1u);
  EXPECT_EQ(d.newQuorums[0].signersSize, 9u);
  EXPECT_EQ(bh2u(d.serialize()), hex);
  // to_str shows each list as its size and merkleFlags as its byte count.
  EXPECT_EQ(d.to_str(), "ZunoMNListDiffMsg(baseBlockHash=" + rep("0a", 32) + ", blockHash=" + rep("0b", 32) +
                            ", totalTransactions=5, merkleHashes=2, merkleFlags=1, cbTx=" + *d.cbTx.txid() +
                            ", deletedMNs=1, mnList=2, deletedQuorums=1, newQuorums=1)");
  // Truncation is refused everywhere but right after the masternode list.
  size_t list_end = diff_head().size() / 2;
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoMNListDiffMsg::from_hex(bh2u(b)); },
                                {list_end});
}

TEST(P2PMNListDiff, EndingAfterTheListHasNoQuorums) {
  auto d = ZunoMNListDiffMsg::from_hex(diff_head());
  // Ending right after mnList leaves has_quorums false, and writing then adds nothing after the
  // list.
  EXPECT_FALSE(d.has_quorums);
  EXPECT_TRUE(d.deletedQuorums.empty());
  EXPECT_TRUE(d.newQuorums.empty());
  EXPECT_EQ(bh2u(d.serialize()), diff_head());
  // Deleted quorums without the new-quorum count are short.
  EXPECT_THROW(ZunoMNListDiffMsg::from_hex(diff_head() + "00"), SerializationError);
  // Three zero bytes: both counts are zero and one byte is left over, which is also refused.
  EXPECT_THROW(ZunoMNListDiffMsg::from_hex(diff_head() + "0000" + "00"), SerializationError);
}

TEST(P2PMNListDiff, CountsBoundedByTheBytesLeft) {
  // Each list claims 2^32 - 1 items over a few bytes: refused without reserving anything.
  const std::string huge = "feffffffff";
  const std::string base = rep("0a", 32) + rep("0b", 32) + "05000000";
  // The huge count goes in turn at the merkle hashes, merkle flags, deleted masternodes,
  // masternode list, deleted quorums and new quorums, with every earlier list empty.
  const std::string cases[] = {
      base + huge + rep("c1", 64),
      base + "00" + huge + "1d1d",
      base + "00" "00" + p2p_test::coinbase_tx_hex() + huge + rep("dd", 64),
      base + "00" "00" + p2p_test::coinbase_tx_hex() + "00" + huge + p2p_test::sml_entry_hex(),
      base + "00" "00" + p2p_test::coinbase_tx_hex() + "00" "00" + huge + rep("ee", 66),
      base + "00" "00" + p2p_test::coinbase_tx_hex() + "00" "00" "00" + huge + p2p_test::qfcommit_hex(),
  };
  for (const auto &c : cases) EXPECT_THROW(ZunoMNListDiffMsg::from_hex(c), SerializationError) << c.size();
  // A broken coinbase fails the whole message.
  std::string bad_cb = diff_head();
  // Eight hex digits past the start of the coinbase skip the version and type and land on the
  // input count 01, which becomes 00.
  bad_cb.replace(diff_head().find(p2p_test::coinbase_tx_hex()) + 8, 2, "00");  // no inputs
  EXPECT_THROW(ZunoMNListDiffMsg::from_hex(bad_cb), SerializationError);
}

}  // namespace
}  // namespace halvoren
