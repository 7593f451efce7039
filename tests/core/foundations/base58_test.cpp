#include "core/foundations/base58.h"

#include <gtest/gtest.h>

#include <random>

#include "core/foundations/hash.h"

namespace halvoren {
namespace {

TEST(Base58, BitcoinVectors) {
  const std::pair<const char *, const char *> vectors[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (auto [hex, text] : vectors) {
    EXPECT_EQ(base_encode(bfh(hex), 58), text);
    EXPECT_EQ(bh2u(base_decode(text, 58)), hex);
  }
}

TEST(Base58, CheckRoundTripAndChecksum) {
  const Bytes h160 = bfh("751e76e8199196d454941c45d1b3a323f1433bd6");
  Bytes payload{0x00};
  append(payload, h160);
  const std::string addr = EncodeBase58Check(payload);
  EXPECT_EQ(addr, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
  EXPECT_EQ(DecodeBase58Check(addr), payload);

  // One changed character is caught by the checksum.
  std::string bad = addr;
  bad[10] = bad[10] == 'a' ? 'b' : 'a';
  try {
    DecodeBase58Check(bad);
    ADD_FAILURE() << "no checksum error";
  } catch (const InvalidChecksum &e) {
    EXPECT_EQ(std::string(e.what()).rfind("calculated ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(", found "), std::string::npos);
  }
  // Shorter than a checksum.
  EXPECT_THROW(DecodeBase58Check("1"), InvalidChecksum);
  EXPECT_THROW(DecodeBase58Check(""), InvalidChecksum);
}

TEST(Base58, RefusedInput) {
  try {
    base_decode("abc0def", 58);
    ADD_FAILURE();
  } catch (const BaseDecodeError &e) {
    EXPECT_STREQ(e.what(), "Forbidden character 0 for base 58");
  }
  EXPECT_THROW(base_decode("Il", 58), BaseDecodeError);
  EXPECT_THROW(base_decode("abc", 43), BaseDecodeError);  // lowercase is not Base43
  EXPECT_THROW(base_decode(std::string("2g\0", 3), 58), BaseDecodeError);
  EXPECT_THROW(base_decode(std::string(BASE_DECODE_MAX_CHARS + 1, '2'), 58), BaseDecodeError);
  try {
    base_encode(Bytes{1}, 64);
    ADD_FAILURE();
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "not supported base: 64");
  }
  EXPECT_THROW(base_decode("11", 10), std::invalid_argument);
  EXPECT_EQ(base_decode("2g", 58, 1), Bytes{0x61});
  EXPECT_FALSE(base_decode("2g", 58, 2));
}

TEST(Base58, RandomRoundTripsBothBases) {
  std::mt19937 rng(58);
  for (int round = 0; round < 400; ++round) {
    Bytes b(rng() % 48);
    const size_t zeros = b.empty() ? 0 : rng() % (b.size() + 1) / 2;
    for (size_t i = zeros; i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
    for (int base : {58, 43}) {
      const std::string text = base_encode(b, base);
      ASSERT_EQ(base_decode(text, base), b) << "base " << base << " " << bh2u(b);
    }
    const std::string chk = EncodeBase58Check(b);
    ASSERT_EQ(DecodeBase58Check(chk), b);
  }
}

TEST(Base58, FuzzDecodersNeverCrash) {
  std::mt19937 rng(4358);
  const std::string pool = std::string(BASE58_ALPHABET) + std::string(BASE43_ALPHABET) + "0OIl \n\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 120, '1');
    for (auto &c : text) c = pool[rng() % pool.size()];
    for (int base : {58, 43}) {
      try {
        (void)base_decode(text, base);
      } catch (const BaseDecodeError &) {
      }
    }
    try {
      (void)DecodeBase58Check(text);
    } catch (const BaseDecodeError &) {
    }
  }
}

}  // namespace
}  // namespace halvoren
