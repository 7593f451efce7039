#include "core/keys/bip32.h"

#include <gtest/gtest.h>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"

namespace halvoren {
namespace {

struct Chain {
  const char *path;
  const char *xpub;
  const char *xprv;
};

struct Vector {
  const char *seed;
  std::vector<Chain> chains;
};

// The published BIP32 test vectors 1 to 3.
const std::vector<Vector> &vectors() {
  static const std::vector<Vector> v = {
      {"000102030405060708090a0b0c0d0e0f",
       {{"m", "xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8",
         "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi"},
        {"m/0'", "xpub68Gmy5EdvgibQVfPdqkBBCHxA5htiqg55crXYuXoQRKfDBFA1WEjWgP6LHhwBZeNK1VTsfTFUHCdrfp1bgwQ9xv5ski8PX9rL2dZXvgGDnw",
         "xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7"},
        {"m/0'/1", "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ",
         "xprv9wTYmMFdV23N2TdNG573QoEsfRrWKQgWeibmLntzniatZvR9BmLnvSxqu53Kw1UmYPxLgboyZQaXwTCg8MSY3H2EU4pWcQDnRnrVA1xe8fs"},
        {"m/0'/1/2'", "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5",
         "xprv9z4pot5VBttmtdRTWfWQmoH1taj2axGVzFqSb8C9xaxKymcFzXBDptWmT7FwuEzG3ryjH4ktypQSAewRiNMjANTtpgP4mLTj34bhnZX7UiM"},
        {"m/0'/1/2'/2", "xpub6FHa3pjLCk84BayeJxFW2SP4XRrFd1JYnxeLeU8EqN3vDfZmbqBqaGJAyiLjTAwm6ZLRQUMv1ZACTj37sR62cfN7fe5JnJ7dh8zL4fiyLHV",
         "xprvA2JDeKCSNNZky6uBCviVfJSKyQ1mDYahRjijr5idH2WwLsEd4Hsb2Tyh8RfQMuPh7f7RtyzTtdrbdqqsunu5Mm3wDvUAKRHSC34sJ7in334"},
        {"m/0'/1/2'/2/1000000000", "xpub6H1LXWLaKsWFhvm6RVpEL9P4KfRZSW7abD2ttkWP3SSQvnyA8FSVqNTEcYFgJS2UaFcxupHiYkro49S8yGasTvXEYBVPamhGW6cFJodrTHy",
         "xprvA41z7zogVVwxVSgdKUHDy1SKmdb533PjDz7J6N6mV6uS3ze1ai8FHa8kmHScGpWmj4WggLyQjgPie1rFSruoUihUZREPSL39UNdE3BBDu76"}}},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
       {{"m", "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB",
         "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U"},
        {"m/0", "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH",
         "xprv9vHkqa6EV4sPZHYqZznhT2NPtPCjKuDKGY38FBWLvgaDx45zo9WQRUT3dKYnjwih2yJD9mkrocEZXo1ex8G81dwSM1fwqWpWkeS3v86pgKt"},
        {"m/0/2147483647'", "xpub6ASAVgeehLbnwdqV6UKMHVzgqAG8Gr6riv3Fxxpj8ksbH9ebxaEyBLZ85ySDhKiLDBrQSARLq1uNRts8RuJiHjaDMBU4Zn9h8LZNnBC5y4a",
         "xprv9wSp6B7kry3Vj9m1zSnLvN3xH8RdsPP1Mh7fAaR7aRLcQMKTR2vidYEeEg2mUCTAwCd6vnxVrcjfy2kRgVsFawNzmjuHc2YmYRmagcEPdU9"},
        {"m/0/2147483647'/1", "xpub6DF8uhdarytz3FWdA8TvFSvvAh8dP3283MY7p2V4SeE2wyWmG5mg5EwVvmdMVCQcoNJxGoWaU9DCWh89LojfZ537wTfunKau47EL2dhHKon",
         "xprv9zFnWC6h2cLgpmSA46vutJzBcfJ8yaJGg8cX1e5StJh45BBciYTRXSd25UEPVuesF9yog62tGAQtHjXajPPdbRCHuWS6T8XA2ECKADdw4Ef"},
        {"m/0/2147483647'/1/2147483646'", "xpub6ERApfZwUNrhLCkDtcHTcxd75RbzS1ed54G1LkBUHQVHQKqhMkhgbmJbZRkrgZw4koxb5JaHWkY4ALHY2grBGRjaDMzQLcgJvLJuZZvRcEL",
         "xprvA1RpRA33e1JQ7ifknakTFpgNXPmW2YvmhqLQYMmrj4xJXXWYpDPS3xz7iAxn8L39njGVyuoseXzU6rcxFLJ8HFsTjSyQbLYnMpCqE2VbFWc"},
        {"m/0/2147483647'/1/2147483646'/2", "xpub6FnCn6nSzZAw5Tw7cgR9bi15UV96gLZhjDstkXXxvCLsUXBGXPdSnLFbdpq8p9HmGsApME5hQTZ3emM2rnY5agb9rXpVGyy3bdW6EEgAtqt",
         "xprvA2nrNbFZABcdryreWet9Ea4LvTJcGsqrMzxHx98MMrotbir7yrKCEXw7nadnHM8Dq38EGfSh6dqA9QWTyefMLEcBYJUuekgW4BYPJcr9E7j"}}},
      {"4b381541583be4423346c643850da4b320e46a87ae3d2a4e6da11eba819cd4acba45d239319ac14f863b8d5ab5a0d0c64d2e8a1e7d1457df2e5a3c51c73235be",
       {{"m", "xpub661MyMwAqRbcEZVB4dScxMAdx6d4nFc9nvyvH3v4gJL378CSRZiYmhRoP7mBy6gSPSCYk6SzXPTf3ND1cZAceL7SfJ1Z3GC8vBgp2epUt13",
         "xprv9s21ZrQH143K25QhxbucbDDuQ4naNntJRi4KUfWT7xo4EKsHt2QJDu7KXp1A3u7Bi1j8ph3EGsZ9Xvz9dGuVrtHHs7pXeTzjuxBrCmmhgC6"},
        {"m/0'", "xpub68NZiKmJWnxxS6aaHmn81bvJeTESw724CRDs6HbuccFQN9Ku14VQrADWgqbhhTHBaohPX4CjNLf9fq9MYo6oDaPPLPxSb7gwQN3ih19Zm4Y",
         "xprv9uPDJpEQgRQfDcW7BkF7eTya6RPxXeJCqCJGHuCJ4GiRVLzkTXBAJMu2qaMWPrS7AANYqdq6vcBcBUdJCVVFceUvJFjaPdGZ2y9WACViL4L"}}},
  };
  return v;
}

TEST(BIP32Node, PublishedVectors) {
  for (const auto &v : vectors()) {
    BIP32Node root = BIP32Node::from_rootseed(bfh(v.seed));
    for (const auto &c : v.chains) {
      BIP32Node node = root.subkey_at_private_derivation(std::string_view(c.path));
      EXPECT_EQ(node.to_xprv(), c.xprv) << c.path;
      EXPECT_EQ(node.to_xpub(), c.xpub) << c.path;
      // Parsing gives back the same key, private and public.
      EXPECT_EQ(BIP32Node::from_xkey(c.xprv).to_xprv(), c.xprv);
      EXPECT_EQ(BIP32Node::from_xkey(c.xpub).to_xpub(), c.xpub);
      EXPECT_EQ(xpub_from_xprv(c.xprv), c.xpub);
      EXPECT_TRUE(is_xprv(c.xprv));
      EXPECT_FALSE(is_xpub(c.xprv));
      EXPECT_TRUE(is_xpub(c.xpub));
    }
  }
}

TEST(BIP32Node, PublicDerivationMatchesPrivate) {
  BIP32Node root = BIP32Node::from_rootseed(bfh(vectors()[1].seed));
  BIP32Node priv = root.subkey_at_private_derivation(std::string_view("m/0/7/1000"));
  BIP32Node pub = root.convert_to_public().subkey_at_public_derivation(std::string_view("m/0/7/1000"));
  EXPECT_EQ(pub.to_xpub(), priv.to_xpub());
  EXPECT_EQ(public_child_pubkey(root.pubkey_bytes(), root.chaincode(), 5),
            root.subkey_at_private_derivation(Bip32Path{5}).pubkey_bytes());
  PublicChildDeriver deriver(root.pubkey_bytes(), root.chaincode());
  for (uint32_t i : {0u, 1u, 77u, BIP32_PRIME - 1})
    EXPECT_EQ(deriver.child_pubkey(i), root.subkey_at_private_derivation(Bip32Path{i}).pubkey_bytes()) << i;
  EXPECT_THROW(deriver.child_pubkey(BIP32_PRIME), BitcoinException);
  EXPECT_EQ(pub.depth(), 3);
  EXPECT_EQ(pub.child_number_u32(), 1000u);
}

TEST(BIP32Node, RefusedDerivationsAndKeys) {
  BIP32Node root = BIP32Node::from_rootseed(bfh(vectors()[0].seed));
  BIP32Node pub = root.convert_to_public();
  EXPECT_THROW(pub.subkey_at_public_derivation(std::string_view("m/0'")), BitcoinException);
  EXPECT_THROW(public_child_pubkey(root.pubkey_bytes(), root.chaincode(), BIP32_PRIME), BitcoinException);
  EXPECT_THROW(pub.subkey_at_private_derivation(std::string_view("m/0")), BitcoinException);
  EXPECT_THROW(pub.to_xprv(), BitcoinException);
  EXPECT_EQ(pub.subkey_at_public_derivation(Bip32Path{}).to_xpub(), pub.to_xpub());
  EXPECT_TRUE(root.subkey_at_private_derivation(Bip32Path{}).is_private());

  EXPECT_THROW(BIP32Node::from_bytes(Bytes(77, 0)), BitcoinException);
  Bytes raw = root.to_xprv_bytes();
  raw[0] = 0x01;  // unknown version
  EXPECT_THROW(BIP32Node::from_bytes(raw), InvalidMasterKeyVersionBytes);
  raw = root.to_xprv_bytes();
  raw[45] = 0x01;  // no private-key marker
  EXPECT_THROW(BIP32Node::from_bytes(raw), BitcoinException);
  raw = root.to_xprv_bytes();
  std::fill(raw.begin() + 46, raw.end(), 0xFF);  // secret above the curve order
  EXPECT_THROW(BIP32Node::from_bytes(raw), BitcoinException);
  raw = root.to_xpub_bytes();
  raw[5] = 1;  // depth 0 with a parent fingerprint
  EXPECT_THROW(BIP32Node::from_bytes(raw), BitcoinException);
  raw = root.to_xpub_bytes();
  raw[45] = 0x04;  // not a compressed key
  EXPECT_THROW(BIP32Node::from_bytes(raw), BitcoinException);
  EXPECT_THROW(BIP32Node::from_xkey(EncodeBase58Check(Bytes(10, 1))), BitcoinException);
  EXPECT_FALSE(is_xpub("xpub"));
  EXPECT_FALSE(is_xprv(""));
}

TEST(BIP32Node, LegacyVersionsReadAsStandardAndWrittenCurrent) {
  BIP32Node root = BIP32Node::from_rootseed(bfh(vectors()[0].seed));
  auto relabel = [](Bytes raw, uint32_t version) {
    raw[0] = static_cast<uint8_t>(version >> 24);
    raw[1] = static_cast<uint8_t>(version >> 16);
    raw[2] = static_cast<uint8_t>(version >> 8);
    raw[3] = static_cast<uint8_t>(version);
    return EncodeBase58Check(raw);
  };
  std::string legacy_pub = relabel(root.to_xpub_bytes(), net().SORVELINP_HEADER);
  std::string legacy_prv = relabel(root.to_xprv_bytes(), net().SORVELINV_HEADER);
  BIP32Node p = BIP32Node::from_xkey(legacy_pub);
  EXPECT_EQ(p.xtype(), "standard");
  EXPECT_FALSE(p.is_private());
  EXPECT_EQ(p.to_xpub(), root.to_xpub());
  BIP32Node k = BIP32Node::from_xkey(legacy_prv);
  EXPECT_TRUE(k.is_private());
  EXPECT_EQ(k.to_xprv(), root.to_xprv());
  // A private key with the public legacy version is read as public data only.
  EXPECT_THROW(BIP32Node::from_xkey(relabel(root.to_xprv_bytes(), net().SORVELINP_HEADER)), std::exception);
  // Test-network versions are not accepted on the main network.
  EXPECT_THROW(BIP32Node::from_xkey(relabel(root.to_xpub_bytes(), BitcoinTestnet().XPUB_HEADERS.at("standard"))),
               InvalidMasterKeyVersionBytes);
  EXPECT_TRUE(root.to_xpub(&BitcoinTestnet()).starts_with("tpub"));
  EXPECT_TRUE(root.to_xprv(&BitcoinTestnet()).starts_with("tprv"));
}

TEST(Bip32Path, TextToIndexes) {
  struct Case {
    const char *text;
    Bip32Path path;
  } cases[] = {
      {"m/44'/5'/0'/", {0x8000002C, 0x80000005, 0x80000000}},
      {"m/0h/1", {0x80000000, 1}},
      {"m/0/-1/1'", {0, 0x80000001, 0x80000001}},
      {"m", {}},
      {"", {}},
      {"m//3", {3}},
      {"m/2147483647'", {0xFFFFFFFF}},
      {"m/4294967295", {0xFFFFFFFF}},
      {"0/1", {0, 1}},
  };
  for (const auto &c : cases) EXPECT_EQ(convert_bip32_path_to_list_of_uint32(c.text), c.path) << c.text;
  for (const char *bad : {"m/-1'", "m/4294967296", "m/2147483648'", "m/-2147483648", "m/99999999999999999999999",
                          "m/x", "m/1''", "m/1.5"})
    EXPECT_THROW(convert_bip32_path_to_list_of_uint32(bad), std::invalid_argument) << bad;
}

TEST(Bip32Path, IndexesToTextAndNormalForm) {
  EXPECT_EQ(convert_bip32_intpath_to_strpath(Bip32Path{}), "m");
  EXPECT_EQ(convert_bip32_intpath_to_strpath(Bip32Path{0x8000002C, 5, 0xFFFFFFFF}), "m/44'/5/2147483647'");
  EXPECT_THROW(convert_bip32_intpath_to_strpath(std::vector<int64_t>{-1}), std::invalid_argument);
  EXPECT_THROW(convert_bip32_intpath_to_strpath(std::vector<int64_t>{4294967296}), std::invalid_argument);
  EXPECT_EQ(normalize_bip32_derivation(std::string("m/44h/5h/0h")), "m/44'/5'/0'");
  EXPECT_EQ(normalize_bip32_derivation(std::nullopt), std::nullopt);
  EXPECT_THROW(normalize_bip32_derivation(std::string("44/0")), std::invalid_argument);
  EXPECT_TRUE(is_bip32_derivation("m"));
  EXPECT_TRUE(is_bip32_derivation("m/1/2'"));
  EXPECT_FALSE(is_bip32_derivation("1/2"));
  EXPECT_FALSE(is_bip32_derivation("m/4294967296"));
  EXPECT_TRUE(is_all_public_derivation({0, 1, 2}));
  EXPECT_FALSE(is_all_public_derivation({0, BIP32_PRIME}));
  EXPECT_EQ(bip44_derivation(0), "m/44'/5'/0'");
  EXPECT_EQ(bip44_derivation(3, 49), "m/49'/5'/3'");
}

TEST(KeyOrigin, FromKeyAndConsistency) {
  BIP32Node root = BIP32Node::from_rootseed(bfh(vectors()[0].seed));
  std::string root_fp = bh2u(root.calc_fingerprint_of_this_node());
  EXPECT_EQ(root_fp, "3442193e");  // BIP32 vector 1: m/0' names this parent
  auto [fp0, p0] = root_fp_and_der_prefix_from_xkey(root.to_xpub());
  EXPECT_EQ(fp0, root_fp);
  EXPECT_EQ(p0, "m");
  std::string child = root.subkey_at_private_derivation(std::string_view("m/0'")).to_xpub();
  auto [fp1, p1] = root_fp_and_der_prefix_from_xkey(child);
  EXPECT_EQ(fp1, root_fp);
  EXPECT_EQ(p1, "m/0'");
  auto [fp2, p2] = root_fp_and_der_prefix_from_xkey(vectors()[0].chains[2].xpub);
  EXPECT_FALSE(fp2);
  EXPECT_FALSE(p2);

  EXPECT_TRUE(is_xkey_consistent_with_key_origin_info(child, "m/0'", root_fp));
  EXPECT_TRUE(is_xkey_consistent_with_key_origin_info(child, std::nullopt, std::nullopt));
  EXPECT_FALSE(is_xkey_consistent_with_key_origin_info(child, "m/1'", root_fp));
  EXPECT_FALSE(is_xkey_consistent_with_key_origin_info(child, "m/0'/0", root_fp));
  EXPECT_FALSE(is_xkey_consistent_with_key_origin_info(child, "m/0'", "00000000"));
  EXPECT_FALSE(is_xkey_consistent_with_key_origin_info(root.to_xpub(), "m", "00000000"));
}

}  // namespace
}  // namespace halvoren
