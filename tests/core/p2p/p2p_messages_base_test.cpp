// version, senddsq, ping/pong, addr, inv/getdata and the filters: payloads written by
// hand from the layout, their fields, their log texts and the limits.
#include <gtest/gtest.h>

#include "core/p2p/p2p_enums.h"
#include "core/p2p/p2p_messages_base.h"
#include "p2p_test_data.h"

namespace halvoren {
namespace {

using p2p_test::expect_every_truncation_fails;
using p2p_test::rep;

// version up to start_height: 4+8+8+8+16+2+8+16+2+8+1+15+4 = 100 bytes.
const std::string kVersionHead =
    "48120100"                                            // version 70216
    "0500000000000000"                                    // services 5
    "00105e5f" "00000000"                                 // timestamp 1600000000, 4 zero bytes
    "0100000000000000"                                    // recv_services 1
    "00000000000000000000ffff" "0a000001" "270f"          // 10.0.0.1:9999
    "0000000000000000"                                    // trans_services 0
    "00000000000000000000ffff" "7f000001" "4e1f"          // 127.0.0.1:19999
    "0807060504030201"                                    // nonce
    "0f" "2f5a756e6f2048616c766f72656e2f"                 // "/Zuno Halvoren/"
    "10270000";                                           // start_height 10000

// Decodes hex with from_hex and requires a ZunoMsgError with exactly this text. An accepted
// payload records a failure and the test goes on. An exception of any other type leaves the helper
// and fails the test.
template <class T>
void expect_error(const std::string &hex, const char *text) {
  try {
    T::from_hex(hex);
    ADD_FAILURE() << "accepted: " << text;
  } catch (const ZunoMsgError &e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// Integers are little-endian, so "48120100" is 0x00011248 = 70216. The two ports are big-endian:
// "270f" is 9999 and "4e1f" is 19999. The serialize check needs the exact 100 bytes that were
// read.
TEST(P2PVersion, ReadsFieldsAndWritesTheSameBytes) {
  auto m = ZunoVersionMsg::from_hex(kVersionHead);
  EXPECT_EQ(m.version, 70216);
  EXPECT_EQ(m.services, 5u);
  EXPECT_EQ(m.timestamp, 1600000000);
  EXPECT_EQ(m.recv_services, 1u);
  // The 16-byte address fields carry IPv4 behind ten zero bytes and ffff, and ip_field_text prints
  // them dotted.
  EXPECT_EQ(ip_field_text(m.recv_ip), "10.0.0.1");
  EXPECT_EQ(m.recv_port, 9999);
  EXPECT_EQ(ip_field_text(m.trans_ip), "127.0.0.1");
  EXPECT_EQ(m.trans_port, 19999);
  EXPECT_EQ(m.nonce, 0x0102030405060708u);
  EXPECT_EQ(m.user_agent, "/Zuno Halvoren/");
  EXPECT_EQ(m.start_height, 10000);
  EXPECT_EQ(bh2u(m.serialize()), kVersionHead);
  // The nonce is printed in decimal: 0x0102030405060708 is 72623859790382856.
  EXPECT_EQ(m.to_str(),
            "ZunoVersionMsg(version=70216, services=5, timestamp=1600000000, recv_services=1, recv_ip=10.0.0.1, "
            "recv_port=9999, trans_services=0, trans_ip=127.0.0.1, trans_port=19999, nonce=72623859790382856, "
            "user_agent='/Zuno Halvoren/', start_height=10000)");
}

TEST(P2PVersion, OptionalTrailingFields) {
  // One row per tail after start_height. An optional field is present only when every field before
  // it is: relay alone, relay plus a 32-byte challenge, then the fMasternode byte too.
  struct Case {
    std::string tail;
    bool relay, challenge, masternode;
  };
  const Case cases[] = {
      {"", false, false, false},
      {"01", true, false, false},
      {"01" + rep("ab", 32), true, true, false},
      {"00" + rep("ab", 32) + "01", true, true, true},
  };
  for (const auto &c : cases) {
    auto m = ZunoVersionMsg::from_hex(kVersionHead + c.tail);
    EXPECT_EQ(m.relay.has_value(), c.relay) << c.tail;
    EXPECT_EQ(m.mnauth_challenge.has_value(), c.challenge) << c.tail;
    EXPECT_EQ(m.fMasternode.has_value(), c.masternode) << c.tail;
    // Getting back the same tail shows that unset fields are left out, not written as zeros.
    EXPECT_EQ(bh2u(m.serialize()), kVersionHead + c.tail);
  }
  auto full = ZunoVersionMsg::from_hex(kVersionHead + "00" + rep("ab", 32) + "01");
  // The relay byte here is 00, so presence and value are separate: a present relay may still be 0.
  EXPECT_EQ(*full.relay, 0);
  EXPECT_EQ(*full.mnauth_challenge, Bytes(32, 0xab));
  EXPECT_EQ(*full.fMasternode, 1);
  EXPECT_TRUE(full.to_str().ends_with(", relay=0, mnauth_challenge=" + rep("ab", 32) + ", fMasternode=1)"));
  // A partial challenge, or a byte after the last optional field, is refused.
  EXPECT_THROW(ZunoVersionMsg::from_hex(kVersionHead + "01" + rep("ab", 31)), SerializationError);
  try {
    // After relay, a whole challenge and fMasternode "01", one more "00" byte is left over, and
    // that gives this exact message.
    ZunoVersionMsg::from_hex(kVersionHead + "01" + rep("ab", 32) + "0100");
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "ZunoVersionMsg: extra junk at the end");
  }
}

// serialize checks the fields before writing. It refuses a challenge without relay, a 31-byte
// challenge, a 4-byte recv_ip and a timestamp of 2^32.
TEST(P2PVersion, WritingChecksItsFields) {
  auto m = ZunoVersionMsg::from_hex(kVersionHead);
  auto bad = m;
  bad.mnauth_challenge = Bytes(32, 1);  // without relay
  EXPECT_THROW(bad.serialize(), SerializationError);
  bad = m;
  bad.relay = 0;
  bad.mnauth_challenge = Bytes(31, 1);
  EXPECT_THROW(bad.serialize(), SerializationError);
  bad = m;
  bad.recv_ip = Bytes(4, 1);
  EXPECT_THROW(bad.serialize(), SerializationError);
  bad = m;
  bad.timestamp = int64_t{1} << 32;
  EXPECT_THROW(bad.serialize(), SerializationError);
  bad = m;
  bad.user_agent.clear();  // written as the single byte 0
  // The user_agent length sits at byte 80 (4+8+8+8+18+8+18+8). An empty agent therefore becomes
  // one 00 byte between the first 80 bytes and start_height.
  EXPECT_EQ(bh2u(bad.serialize()), kVersionHead.substr(0, 2 * 80) + "00" + "10270000");
}

TEST(P2PVersion, UserAgentLimit) {
  // Builds the first 80 bytes, then a compact-size length, n bytes of 'A' (41), then start_height.
  // "fd0001" is 0xfd followed by 0x0100 = 256, and "fd0101" is 257, so 256 is the largest length
  // accepted.
  auto with_ua = [](size_t n, const std::string &len_hex) {
    return kVersionHead.substr(0, 2 * 80) + len_hex + rep("41", n) + "10270000";
  };
  EXPECT_EQ(ZunoVersionMsg::from_hex(with_ua(256, "fd0001")).user_agent, std::string(256, 'A'));
  expect_error<ZunoVersionMsg>(with_ua(257, "fd0101"), "version msg: user_agent too long");
  // A huge declared length is refused by the limit, not by an allocation.
  expect_error<ZunoVersionMsg>(kVersionHead.substr(0, 2 * 80) + "ffffffffffffffffff", "version msg: user_agent too long");
}

// The good payload is 100 + 1 + 32 + 1 = 134 bytes. Prefixes of 100, 101 and 133 bytes end right
// after start_height, relay and the challenge, so they decode with fewer optional fields.
TEST(P2PVersion, EveryTruncationFails) {
  Bytes good = bfh(kVersionHead + "01" + rep("ab", 32) + "01");
  expect_every_truncation_fails(
      good, [](const Bytes &b) { ZunoVersionMsg::from_hex(bh2u(b)); }, {100, 101, 133});
}

TEST(P2PSmallMessages, PingPongSendDsq) {
  // The 8-byte nonce is little-endian: "efbeadde00000000" is 0xdeadbeef.
  EXPECT_EQ(ZunoPingMsg::from_hex("efbeadde00000000").nonce, 0xdeadbeefu);
  EXPECT_EQ(bh2u(ZunoPongMsg{0x0102030405060708}.serialize()), "0807060504030201");
  EXPECT_EQ(ZunoPingMsg{42}.to_str(), "ZunoPingMsg(nonce=42)");
  EXPECT_EQ(ZunoPongMsg{42}.to_str(), "ZunoPongMsg(nonce=42)");
  EXPECT_EQ(bh2u(ZunoSendDsqMsg{1}.serialize()), "01");
  EXPECT_EQ(ZunoSendDsqMsg{1}.to_str(), "ZunoSendDsqMsg(fSendDSQueue=1)");
  // senddsq alone tolerates trailing bytes; ping does not.
  BCDataStream longer(bfh("01ffff"));
  // Reading from a BCDataStream directly takes the single fSendDSQueue byte and leaves the two ff
  // bytes unread.
  EXPECT_EQ(ZunoSendDsqMsg::read(longer).fSendDSQueue, 1);
  // Nine bytes (one extra) and seven bytes (one short) both fail for ping.
  EXPECT_THROW(ZunoPingMsg::from_hex("efbeadde0000000000"), SerializationError);
  EXPECT_THROW(ZunoPingMsg::from_hex("efbeadde000000"), SerializationError);
}

TEST(P2PAddr, ReadsEntries) {
  // Each entry is 30 bytes: a 4-byte time, 8-byte services, a 16-byte address and a big-endian
  // port. Here "a0860100" is 100000 and "0d" is 13.
  const std::string hex = "02"
                          "a0860100" "0d00000000000000" "00000000000000000000ffff" "01020304" "270f"
                          "00000000" "0000000000000000" "20010db8000000000000000000000001" "4e1f";
  auto m = ZunoAddrMsg::from_hex(hex);
  ASSERT_EQ(m.addresses.size(), 2u);
  EXPECT_EQ(m.addresses[0].time, 100000u);
  EXPECT_EQ(m.addresses[0].services, 13u);
  EXPECT_EQ(m.addresses[0].peer_str(), "1.2.3.4:9999");
  // The second address is plain IPv6. It is printed compressed, with the port appended and no
  // brackets.
  EXPECT_EQ(m.addresses[1].peer_str(), "2001:db8::1:19999");
  EXPECT_EQ(bh2u(m.serialize()), hex);
  EXPECT_EQ(m.to_str(),
            "ZunoAddrMsg(addresses=[ZunoNetIPAddr(time=100000, services=13, ip=1.2.3.4, port=9999), "
            "ZunoNetIPAddr(time=0, services=0, ip=2001:db8::1, port=19999)])");
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoAddrMsg::from_hex(bh2u(b)); });
}

TEST(P2PAddr, AtMostAThousand) {
  std::string entry = "00000000" "0000000000000000" "00000000000000000000ffff7f000001" "270f";
  // "fde803" is the compact count 1000 and is accepted. "fde903", which is 1001, gets the limit
  // error.
  EXPECT_EQ(ZunoAddrMsg::from_hex("fde803" + rep(entry, 1000)).addresses.size(), 1000u);
  expect_error<ZunoAddrMsg>("fde903" + rep(entry, 1001), "addr msg: too many addresses");
}

TEST(P2PInventory, InvAndGetData) {
  std::string h;
  for (int i = 0; i < 32; ++i) h += bh2u(Bytes{static_cast<uint8_t>(i)});
  // Each entry is a 4-byte type and a 32-byte hash. Type 0x1e = 30 is MSG_ISLOCK with hash bytes
  // 00..1f, and type 0x63 = 99 is not a member.
  const std::string hex = "02" "1e000000" + h + "63000000" + rep("aa", 32);
  auto inv = ZunoInvMsg::from_hex(hex);
  ASSERT_EQ(inv.inventory.size(), 2u);
  EXPECT_EQ(inv.inventory[0].type, static_cast<uint32_t>(ZunoType::MSG_ISLOCK));
  EXPECT_EQ(inv.inventory[0].hash, bfh(h));
  EXPECT_EQ(inv.inventory[1].type, 99u);
  EXPECT_EQ(bh2u(inv.serialize()), hex);
  // to_str prints the hash byte-reversed and an unknown type as its number. The all-aa hash looks
  // the same either way.
  std::string shown = rev_hex(h);
  EXPECT_EQ(inv.to_str(), "ZunoInvMsg(inventory=[ZunoInventory(type=MSG_ISLOCK, hash=" + shown +
                              "), ZunoInventory(type=99, hash=" + rep("aa", 32) + ")])");
  // getdata shares the inv layout, so the same entries write the same bytes.
  ZunoGetDataMsg get{inv.inventory};
  EXPECT_EQ(bh2u(get.serialize()), hex);
  EXPECT_EQ(ZunoGetDataMsg::from_hex(hex).inventory, inv.inventory);
  expect_every_truncation_fails(bfh(hex), [](const Bytes &b) { ZunoInvMsg::from_hex(bh2u(b)); });
}

TEST(P2PInventory, LimitCheckedBeforeAnyEntry) {
  // 50001 entries are refused from the count alone: no entry follows.
  expect_error<ZunoInvMsg>("fd51c3", "inv msg: too long inventory");
  expect_error<ZunoGetDataMsg>("fd51c3", "getdata msg: too long inventory");
  // 50000 is within the limit but the entries are missing.
  try {
    ZunoInvMsg::from_hex("fd50c3");
    FAIL();
  } catch (const ZunoMsgError &) {
    FAIL() << "limit error for 50000 entries";
  } catch (const SerializationError &) {
  }
  ZunoGetDataMsg big;
  // Default entries are enough here, because writing refuses the count before any entry is
  // written.
  big.inventory.resize(MAX_INV_ENTRIES + 1);
  try {
    big.serialize();
    FAIL();
  } catch (const ZunoMsgError &e) {
    EXPECT_STREQ(e.what(), "getdata msg: too long inventory to send");
  }
}

TEST(P2PFilters, LayoutsAndLimits) {
  // filterload is a compact filter length, the filter bytes, a 4-byte nHashFuncs, a 4-byte nTweak
  // and one flag byte. Here that is a 3-byte filter, 5 hash functions, tweak 0x12345678 and flag
  // 1.
  const std::string load = "03" "010203" "05000000" "78563412" "01";
  auto f = ZunoFliterLoadMsg::from_hex(load);
  EXPECT_EQ(f.filter, bfh("010203"));
  EXPECT_EQ(f.nHashFuncs, 5u);
  EXPECT_EQ(f.nTweak, 0x12345678u);
  EXPECT_EQ(f.nFlags, 1);
  EXPECT_EQ(bh2u(f.serialize()), load);
  // "fda18c" declares 36001 filter bytes, and the fields after it are in range, so only the filter
  // length is refused.
  expect_error<ZunoFliterLoadMsg>("fda18c" + rep("00", 36001) + "05000000" "00000000" "00",
                                  "filterload msg: too long filter filed");
  // An empty filter with 0x33 = 51 hash functions.
  expect_error<ZunoFliterLoadMsg>("00" "33000000" "00000000" "00", "filterload msg: too high value of nHashFuncs");
  EXPECT_EQ(bh2u(ZunoFilterAddMsg::from_hex("02abcd").serialize()), "02abcd");
  // "fd0902" declares 521 element bytes.
  expect_error<ZunoFilterAddMsg>("fd0902" + rep("00", 521), "filteradd msg: too long element field");
}

}  // namespace
}  // namespace halvoren
