#include "core/foundations/script.h"

#include <gtest/gtest.h>

#include <random>

namespace halvoren {
namespace {

TEST(Script, CanonicalPush) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "00"}, {"00", "00"}, {"01", "51"}, {"10", "60"}, {"11", "0111"}, {"81", "4f"}, {"80", "0180"},
      {"0000", "020000"},
  };
  for (const auto &[data, script] : cases) EXPECT_EQ(push_script(data), script) << data;

  // Length prefixes at the boundaries.
  struct Len {
    size_t n;
    const char *prefix;
  };
  const Len lens[] = {{2, "02"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"},
                      {65536, "4e00000100"}};
  for (const auto &l : lens) {
    const std::string data(l.n * 2, 'a');
    const std::string script = push_script(data);
    EXPECT_EQ(script.substr(0, std::string(l.prefix).size()), l.prefix) << l.n;
    EXPECT_EQ(script.size(), std::string(l.prefix).size() + data.size()) << l.n;
  }
}

TEST(Script, NumbersAndConstruction) {
  EXPECT_EQ(add_number_to_script(0), Bytes{0x00});
  EXPECT_EQ(add_number_to_script(1), Bytes{0x51});
  EXPECT_EQ(add_number_to_script(16), Bytes{0x60});
  EXPECT_EQ(add_number_to_script(-1), Bytes{0x4f});
  EXPECT_EQ(add_number_to_script(17), (Bytes{0x01, 0x11}));
  EXPECT_EQ(add_number_to_script(128), (Bytes{0x02, 0x80, 0x00}));

  EXPECT_EQ(construct_script({opcodes::OP_RETURN, std::string("deadbeef"), int64_t{3}, Bytes{0xff}}),
            "6a04deadbeef5301ff");
  try {
    construct_script({std::string("xyz")});
    ADD_FAILURE();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "unexpected item for script: xyz");
  }
  EXPECT_EQ(opcode_hex(opcodes::OP_CHECKMULTISIG), "ae");
  EXPECT_EQ(opcode_name(0xb1), "OP_CHECKLOCKTIMEVERIFY");
  EXPECT_EQ(opcode_name(0x60), "OP_16");
  EXPECT_EQ(opcode_name(0xba), std::nullopt);
}

TEST(Script, ParsingAndMalformedScripts) {
  auto ops = script_GetOp(bfh("76a914751e76e8199196d454941c45d1b3a323f1433bd688ac"));
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[2].op, 0x14);
  EXPECT_EQ(bh2u(*ops[2].data), "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_FALSE(ops[0].data);

  EXPECT_EQ(script_GetOp(bfh("4c00")).at(0).data, Bytes{});
  EXPECT_EQ(script_GetOp(bfh("4d0200abcd")).at(0).data, (Bytes{0xab, 0xcd}));
  // Missing length bytes or data running past the end.
  for (const char *hex : {"4c", "4d01", "4e010000", "02ab", "4c05abcd", "4effffffff00", "4dffff"})
    EXPECT_THROW(script_GetOp(bfh(hex)), MalformedBitcoinScript) << hex;
}

TEST(Script, Templates) {
  const std::string h = "751e76e8199196d454941c45d1b3a323f1433bd6";
  const std::string p2pkh = pubkeyhash_to_p2pkh_script(h);
  const std::string p2sh = scripthash_to_p2sh_script(h);
  EXPECT_EQ(p2pkh, "76a914" + h + "88ac");
  EXPECT_EQ(p2sh, "a914" + h + "87");
  EXPECT_EQ(match_p2pkh(bfh(p2pkh)), bfh(h));
  EXPECT_EQ(match_p2sh(bfh(p2sh)), bfh(h));
  EXPECT_FALSE(match_p2sh(bfh(p2pkh)));
  EXPECT_FALSE(match_p2pkh(bfh(p2sh)));
  // A 20-byte push through OP_PUSHDATA1 is not the template.
  EXPECT_FALSE(match_p2sh(bfh("a94c14" + h + "87")));
  // Wrong fixed opcode, trailing byte, truncated hash.
  EXPECT_FALSE(match_p2pkh(bfh("76a914" + h + "87ac")));
  EXPECT_FALSE(match_p2sh(bfh(p2sh + "00")));
  EXPECT_FALSE(match_p2sh(bfh("a913" + h.substr(2) + "87")));

  EXPECT_EQ(public_key_to_p2pk_script("02" + std::string(64, '1')), "2102" + std::string(64, '1') + "ac");
}

TEST(Script, Multisig) {
  const std::vector<std::string> keys = {"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
                                         "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",
                                         "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"};
  EXPECT_EQ(multisig_script(keys, 2), "5221" + keys[0] + "21" + keys[1] + "21" + keys[2] + "53ae");
  EXPECT_THROW(multisig_script(keys, 0), std::invalid_argument);
  EXPECT_THROW(multisig_script(keys, 4), std::invalid_argument);
  EXPECT_THROW(multisig_script(std::vector<std::string>(16, keys[0]), 1), std::invalid_argument);
  EXPECT_NO_THROW(multisig_script(std::vector<std::string>(15, keys[0]), 15));
}

TEST(Script, FuzzParserAndMatchers) {
  std::mt19937 rng(1);
  for (int round = 0; round < 3000; ++round) {
    Bytes s(rng() % 40);
    for (auto &b : s) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x4c + rng() % 3 : rng());
    try {
      auto ops = script_GetOp(s);
      size_t total = 0;
      for (const auto &o : ops) total += 1 + (o.data ? o.data->size() : 0);
      ASSERT_LE(total, s.size());
    } catch (const MalformedBitcoinScript &) {
    }
    (void)match_p2pkh(s);
    (void)match_p2sh(s);
  }
}

}  // namespace
}  // namespace halvoren
