#include "core/foundations/wif.h"

#include <gtest/gtest.h>

#include <random>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"

namespace halvoren {
namespace {

const NetworkParams *const kMain = &BitcoinMainnet();
const NetworkParams *const kTest = &BitcoinTestnet();
const Bytes kOne = bfh("0000000000000000000000000000000000000000000000000000000000000001");

// Bare WIFs of the secret 1, computed independently.
constexpr const char *kWifCompressed = "XBHddvWWiMu3nZhhpTXBQWJMmdz5JNKJD85b9fgKAckCT2coW3Y4";
constexpr const char *kWifUncompressed = "7qYrzJZWqnyCWMYswFcqaRJypGdVceudXPSxmZKsngN7fyo7aAV";
constexpr const char *kWifP2shInternal = "XvBnVjK1b8Ujf9mYaqVePNmo1ozLUTfw2LCEwwQnd1WkrgdgpKYe";  // prefix 209

TEST(Wif, SerializeExternalAndInternal) {
  EXPECT_EQ(serialize_privkey(kOne, true, "p2pkh", false, kMain), std::string("p2pkh:") + kWifCompressed);
  EXPECT_EQ(serialize_privkey(kOne, true, "p2pkh", true, kMain), kWifCompressed);
  EXPECT_EQ(serialize_privkey(kOne, false, "p2pkh", true, kMain), kWifUncompressed);
  EXPECT_EQ(serialize_privkey(kOne, true, "p2sh", true, kMain), kWifP2shInternal);
  EXPECT_EQ(serialize_privkey(kOne, true, "p2sh", true, kTest), "d6UrWNvViWYYmGERwVJuFU5qj22Ah7ANinzoXqY6oktfiGavXd6X");
  // The secret is reduced modulo n first; n itself is zero.
  Bytes n_plus_1 = CURVE_ORDER();
  n_plus_1.back() += 1;
  EXPECT_EQ(serialize_privkey(n_plus_1, true, "p2pkh", true, kMain), kWifCompressed);
  EXPECT_THROW(serialize_privkey(CURVE_ORDER(), true, "p2pkh", true, kMain), ECCError);
  EXPECT_THROW(serialize_privkey(kOne, true, "p2wpkh", true, kMain), BitcoinException);
}

TEST(Wif, DeserializeRules) {
  struct Case {
    std::string text;
    const char *type;
    bool compressed;
  };
  const Case ok[] = {{kWifCompressed, "p2pkh", true},
                     {kWifUncompressed, "p2pkh", false},
                     {std::string("p2pkh:") + kWifCompressed, "p2pkh", true},
                     {std::string("p2sh:") + kWifCompressed, "p2sh", true},
                     {kWifP2shInternal, "p2sh", true}};
  for (const auto &c : ok) {
    const DeserializedPrivkey k = deserialize_privkey(c.text, kMain);
    EXPECT_EQ(k.txin_type, c.type) << c.text;
    EXPECT_EQ(k.secret, kOne) << c.text;
    EXPECT_EQ(k.compressed, c.compressed) << c.text;
    EXPECT_TRUE(is_private_key(c.text, kMain));
  }

  struct Bad {
    std::string text;
    std::string error;
  };
  const Bad bad[] = {
      {std::string("p2pkh:") + kWifP2shInternal, "invalid prefix (209) for WIF key (2)"},
      {std::string("p2wpkh:") + kWifCompressed, "unknown script type: p2wpkh"},
      // Testnet key on the main network: 239 - 204 = 35 is no script type.
      {serialize_privkey(kOne, true, "p2pkh", true, kTest), "invalid prefix (239) for WIF key (1)"},
      {EncodeBase58Check(bfh("cc" + bh2u(kOne) + "02")),
       "invalid WIF key. length suggests compressed pubkey, but last byte is 2 != 0x01"},
      {EncodeBase58Check(bfh("cc" + bh2u(kOne) + "0101")), "invalid vch len for WIF key: 35"},
      {EncodeBase58Check(bfh("cc0001")), "invalid vch len for WIF key: 3"},
      {EncodeBase58Check(bfh("cc" + bh2u(Bytes(32, 0)))), "invalid EC private key scalar: zero"},
  };
  for (const auto &b : bad) {
    try {
      deserialize_privkey(b.text, kMain);
      ADD_FAILURE() << b.text;
    } catch (const BitcoinException &e) {
      EXPECT_EQ(e.what(), b.error);
    }
    EXPECT_FALSE(is_private_key(b.text, kMain));
    EXPECT_THROW(is_private_key_or_throw(b.text, kMain), BitcoinException);
  }
}

TEST(Wif, DecodeErrorsNeverShowTheKey) {
  std::string damaged = kWifCompressed;
  damaged[20] = damaged[20] == 'a' ? 'b' : 'a';
  try {
    deserialize_privkey(damaged, kMain);
    ADD_FAILURE();
  } catch (const BaseDecodeError &e) {
    EXPECT_STREQ(e.what(), "cannot deserialize privkey XBH..Y4");
  }
  // A key pasted after a stray colon is not echoed as a script type.
  try {
    deserialize_privkey(std::string(kWifCompressed).insert(12, ":"), kMain);
    ADD_FAILURE();
  } catch (const BitcoinException &e) {
    EXPECT_STREQ(e.what(), "unknown script type: XBH..u3");
  }
  // Short texts show less than half of themselves.
  for (std::string text : {"abc0", "abcde0f", "0", ""}) {
    try {
      deserialize_privkey(text, kMain);
      ADD_FAILURE() << text;
    } catch (const BaseDecodeError &e) {
      const std::string msg = e.what();
      if (!text.empty()) {
        EXPECT_EQ(msg.find(text), std::string::npos) << msg;
      }
    }
  }
}

TEST(Wif, AddressesAndMiniKeys) {
  EXPECT_EQ(address_from_private_key(kWifCompressed, kMain), "XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE");
  EXPECT_EQ(address_from_private_key(kWifUncompressed, kMain), "XoyDQM3xGhFW5JqYBwTLckjqZ67Q3jZfAL");
  EXPECT_THROW(address_from_private_key(kWifP2shInternal, kMain), std::logic_error);
  EXPECT_TRUE(is_compressed_privkey(kWifCompressed, kMain));
  EXPECT_FALSE(is_compressed_privkey(kWifUncompressed, kMain));

  const std::string mini = "S6c56bnXQiBjk9mqSYE7ykVQ7NzrRy";
  EXPECT_TRUE(is_minikey(mini));
  EXPECT_FALSE(is_minikey(mini.substr(0, 19)));
  EXPECT_FALSE(is_minikey("T" + mini.substr(1)));
  EXPECT_FALSE(is_minikey(mini.substr(0, mini.size() - 1) + "z"));  // fails the "?" check
  EXPECT_FALSE(is_minikey("S6c56bnXQiBjk9mqSYE7ykVQ7NzrR0"));     // '0' is not Base58
  EXPECT_EQ(bh2u(minikey_to_private_key(mini)), "4c7a9640c72dc2099f23715d0c8a0d8a35f8906e3cab61dd3f78b67bf887c9ab");
  const DeserializedPrivkey k = deserialize_privkey(mini, kMain);
  EXPECT_EQ(k.txin_type, "p2pkh");
  EXPECT_FALSE(k.compressed);
  EXPECT_EQ(address_from_private_key(mini, kMain), "XnJZV86uztbJxiuEPjvBdGHupHFQzakNup");
}

TEST(Wif, FuzzParser) {
  std::mt19937 rng(204);
  const std::string base = std::string("p2sh:") + kWifCompressed;
  for (int round = 0; round < 1500; ++round) {
    std::string s = base.substr(rng() % 8, rng() % (base.size() + 1));
    if (rng() % 2 && !s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 128);
    try {
      deserialize_privkey(s, kMain);
    } catch (const BitcoinException &e) {
      // No error text may carry a run of 6 characters of the key.
      const std::string msg = e.what();
      for (size_t i = 0; i + 6 <= std::string(kWifCompressed).size(); ++i)
        ASSERT_EQ(msg.find(std::string(kWifCompressed).substr(i, 6)), std::string::npos) << msg;
    }
  }
}

}  // namespace
}  // namespace halvoren
