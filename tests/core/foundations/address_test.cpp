#include "core/foundations/address.h"

#include <gtest/gtest.h>

#include <random>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"

namespace halvoren {
namespace {

const Bytes kGen = bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
const Bytes kGenUncompressed =
    bfh("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798483ada7726a3c4655da4fbfc0e1108a8fd17b"
        "448a68554199c47d08ffb10d4b8");
const NetworkParams *const kMain = &BitcoinMainnet();
const NetworkParams *const kTest = &BitcoinTestnet();

TEST(Address, PublicKeysAndHashes) {
  EXPECT_EQ(public_key_to_p2pkh(kGen, kMain), "XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE");
  EXPECT_EQ(public_key_to_p2pkh(kGen, kTest), "yWziQMcwmKjRdzi7eWjwiQX8EjWcd6dSg6");
  EXPECT_EQ(public_key_to_p2pkh(kGenUncompressed, kMain), "XoyDQM3xGhFW5JqYBwTLckjqZ67Q3jZfAL");
  EXPECT_EQ(pubkey_to_address("p2pkh", bh2u(kGen), kMain), "XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE");
  EXPECT_THROW(pubkey_to_address("p2sh", bh2u(kGen), kMain), std::logic_error);

  auto [addrtype, h160] = b58_address_to_hash160("XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE");
  EXPECT_EQ(addrtype, 76);
  EXPECT_EQ(bh2u(h160), "751e76e8199196d454941c45d1b3a323f1433bd6");
  EXPECT_EQ(address_to_hash("XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE", kMain).first, OnchainOutputType::P2PKH);
  EXPECT_EQ(address_to_hash("7UQts2KKYQofNcFZguqa24XfDg4gb21dUn", kMain).first, OnchainOutputType::P2SH);
}

TEST(Address, ScriptsBothWays) {
  const std::string p2pkh = "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac";
  EXPECT_EQ(address_to_script("XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE", kMain), p2pkh);
  EXPECT_EQ(script_to_address(p2pkh, kMain), "XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE");
  EXPECT_EQ(script_to_address(p2pkh, kTest), "yWziQMcwmKjRdzi7eWjwiQX8EjWcd6dSg6");
  const std::string p2sh = address_to_script("7UQts2KKYQofNcFZguqa24XfDg4gb21dUn", kMain);
  EXPECT_EQ(p2sh.substr(0, 4), "a914");
  EXPECT_EQ(script_to_address(p2sh, kMain), "7UQts2KKYQofNcFZguqa24XfDg4gb21dUn");
  // No address for other scripts, nor for text that is not a script.
  for (const char *s : {"6a04deadbeef", "", "76a9", "zz", "2102" "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798ac"})
    EXPECT_FALSE(script_to_address(s, kMain)) << s;

  EXPECT_EQ(script_to_scripthash(p2pkh), "8bd2c4f79944cd6a3cb1730cf92c513ae259eb271d81918457f3753eebe14a3f");
  EXPECT_EQ(address_to_scripthash("XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE", kMain), script_to_scripthash(p2pkh));
}

TEST(Address, InvalidAddresses) {
  struct Case {
    std::string addr;
    const NetworkParams *net;
  };
  // 22 payload bytes; a test-network address on the main network; a bad checksum;
  // a Bitcoin address; not Base58 at all.
  const Case refused[] = {{"3LnpBBtv4RsxCbAG91abLppYVRjrUri2TahL", kMain},
                          {"yWziQMcwmKjRdzi7eWjwiQX8EjWcd6dSg6", kMain},
                          {"XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekF", kMain},
                          {"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH", kMain},
                          {"0OIl", kMain},
                          {"", kMain}};
  for (const auto &c : refused) {
    EXPECT_FALSE(is_address(c.addr, c.net)) << c.addr;
    EXPECT_FALSE(is_b58_address(c.addr, c.net)) << c.addr;
    try {
      address_to_script(c.addr, c.net);
      ADD_FAILURE() << c.addr;
    } catch (const BitcoinException &e) {
      EXPECT_EQ(e.what(), "invalid bitcoin address: " + c.addr);
    }
  }
  EXPECT_TRUE(is_address("yWziQMcwmKjRdzi7eWjwiQX8EjWcd6dSg6", kTest));
  try {
    b58_address_to_hash160("3LnpBBtv4RsxCbAG91abLppYVRjrUri2TahL");
    ADD_FAILURE();
  } catch (const BitcoinException &e) {
    EXPECT_STREQ(e.what(), "expected 21 payload bytes in base58 address. got: 22");
  }
}

TEST(Address, Multisig) {
  const std::vector<std::string> keys = {"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
                                         "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",
                                         "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"};
  const MultisigAddress ms = create_multisig(2, keys, kMain);
  EXPECT_EQ(ms.address, "7UQts2KKYQofNcFZguqa24XfDg4gb21dUn");
  EXPECT_EQ(ms.redeem_script.substr(0, 4), "5221");
  EXPECT_EQ(create_multisig(2, keys, kTest).address, "8gRhpMDBfxCHpufpmAqXUSM27BqWkGSpe6");
  EXPECT_EQ(redeem_script_to_address("p2sh", ms.redeem_script, kMain), ms.address);
  EXPECT_THROW(create_multisig(4, keys, kMain), BitcoinException);
  EXPECT_THROW(create_multisig(1, {"02" + std::string(64, '0')}, kMain), BitcoinException);
  EXPECT_THROW(create_multisig(1, {"nothex"}, kMain), BitcoinException);
}

TEST(Address, RelayFeeAndDust) {
  EXPECT_EQ(relayfee(), 1000);
  EXPECT_EQ(relayfee(500), 1000);
  EXPECT_EQ(relayfee(5000), 5000);
  EXPECT_EQ(relayfee(20000), 10000);
  EXPECT_EQ(dust_threshold(), 546);
  EXPECT_EQ(dust_threshold(20000), 5460);
  EXPECT_EQ(dust_threshold(1001), 547);  // 546.546 rounds up
  EXPECT_EQ(dust_threshold(2000), 1092);
}

TEST(Address, FuzzValidation) {
  std::mt19937 rng(76);
  const std::string good = "XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE";
  for (int round = 0; round < 1500; ++round) {
    std::string s = good.substr(0, rng() % (good.size() + 1));
    if (rng() % 2 && !s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
    const bool ok = is_address(s, kMain);
    if (s != good) {
      // Only a checksum collision could pass; that is 1 in 2^32.
      EXPECT_FALSE(ok) << s;
    }
    (void)script_to_address(bh2u(to_bytes(s)), kMain);
  }
}

}  // namespace
}  // namespace halvoren
