#include "core/foundations/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/foundations/base64.h"

namespace halvoren {
namespace {

TEST(Bytes, HexConversions) {
  EXPECT_EQ(bfh("00ff10Ab"), (Bytes{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ(bh2u(Bytes{0x00, 0xff, 0x10, 0xab}), "00ff10ab");
  EXPECT_EQ(bfh(""), Bytes{});
  EXPECT_THROW(bfh("abc"), std::invalid_argument);
  EXPECT_THROW(bfh("zz"), std::invalid_argument);
  EXPECT_THROW(bfh("0 "), std::invalid_argument);
  EXPECT_EQ(rev_hex("0102ff"), "ff0201");
  const std::string txid = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
  EXPECT_EQ(hash_encode(hash_decode(txid)), txid);
  EXPECT_EQ(hash_decode(txid)[0], 0x3b);

  EXPECT_TRUE(is_hex_str(""));
  EXPECT_TRUE(is_hex_str("aBcD"));
  EXPECT_FALSE(is_hex_str("abc"));
  EXPECT_FALSE(is_hex_str("0x12"));
  EXPECT_TRUE(is_hash256_str(txid));
  EXPECT_FALSE(is_hash256_str(txid.substr(2)));
  EXPECT_FALSE(is_hash256_str(txid.substr(0, 62) + "zz"));
}

TEST(Bytes, IntToHex) {
  struct Case {
    int64_t i;
    int length;
    const char *hex;
  };
  const Case ok[] = {{0, 1, "00"},         {255, 1, "ff"},         {-1, 2, "ffff"},
                     {-128, 1, "80"},      {1, 4, "01000000"},     {65535, 2, "ffff"},
                     {-32768, 2, "0080"},  {-1, 8, "ffffffffffffffff"},
                     {INT64_MIN, 8, "0000000000000080"},           {5, 9, "050000000000000000"},
                     {-2, 9, "feffffffffffffffff"}};
  for (const auto &c : ok) EXPECT_EQ(int_to_hex(c.i, c.length), c.hex) << c.i << "/" << c.length;

  const std::pair<int64_t, int> refused[] = {{65536, 2}, {256, 1}, {-129, 1}, {-32769, 2}, {1, 0}};
  for (auto [i, length] : refused) EXPECT_THROW(int_to_hex(i, length), std::invalid_argument) << i << "/" << length;
  try {
    int_to_hex(65536, 2);
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "cannot convert int 65536 to hex (2 bytes)");
  }
}

TEST(Bytes, ScriptNumbersAndVarInts) {
  const std::pair<int64_t, const char *> nums[] = {
      {0, ""},       {1, "01"},     {-1, "81"},      {127, "7f"},           {128, "8000"},
      {-128, "8080"}, {255, "ff00"}, {256, "0001"},  {-255, "ff80"},        {32767, "ff7f"},
      {INT64_MAX, "ffffffffffffff7f"}, {INT64_MIN, "000000000000008080"}};
  for (auto [i, hex] : nums) EXPECT_EQ(script_num_to_hex(i), hex) << i;

  const std::pair<int64_t, const char *> varints[] = {
      {0, "00"},           {252, "fc"},          {253, "fdfd00"},           {65535, "fdffff"},
      {65536, "fe00000100"}, {4294967295, "feffffffff"}, {4294967296, "ff0000000001000000"}};
  for (auto [i, hex] : varints) EXPECT_EQ(var_int(i), hex) << i;
  EXPECT_THROW(var_int(-1), std::invalid_argument);
}

TEST(Bytes, ConstantTimeCompareAndUtf8) {
  EXPECT_TRUE(constant_time_compare("abc", "abc"));
  EXPECT_FALSE(constant_time_compare("abc", "abd"));
  EXPECT_FALSE(constant_time_compare("abc", "abcd"));
  EXPECT_TRUE(constant_time_compare(Bytes{}, Bytes{}));

  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  const char *bad[] = {"\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\x80"};
  for (const char *s : bad) EXPECT_FALSE(is_valid_utf8(s)) << bh2u(to_bytes(s));
}

TEST(Base64, RoundTripsAndStrictDecoding) {
  const std::pair<const char *, const char *> rfc4648[] = {{"", ""},          {"f", "Zg=="},     {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : rfc4648) {
    EXPECT_EQ(base64_encode(to_bytes(plain)), enc);
    EXPECT_EQ(base64_decode(enc), to_bytes(plain));
  }
  const char *bad[] = {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zg==Zg==", "=Zg=", "Zm9v\n", "Zm-v"};
  for (const char *s : bad) EXPECT_FALSE(base64_decode(s)) << s;

  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    Bytes b(rng() % 70);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    const std::string enc = base64_encode(b);
    ASSERT_EQ(base64_decode(enc), b);
    // Random text never crashes the decoder.
    std::string junk(rng() % 40, '\0');
    for (auto &c : junk) c = static_cast<char>(rng());
    (void)base64_decode(junk);
  }
}

}  // namespace
}  // namespace halvoren
