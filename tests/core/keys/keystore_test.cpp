#include "core/keys/keystore.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/pw_encode.h"
#include "core/foundations/wif.h"
#include "core/keys/bip39.h"
#include "core/keys/mnemonic.h"
#include "core/keys/old_mnemonic.h"

namespace halvoren {
namespace {

const char *kBip39Phrase = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const char *kOldHex = "0123456789abcdef0123456789abcdef";

// A partial transaction as keystores see it.
class FakeInput : public SignableTxInput {
 public:
  std::vector<std::pair<Bytes, KeyOriginInfo>> keys;
  std::map<Bytes, Bytes> sigs;
  bool complete = false;
  std::vector<std::pair<Bytes, KeyOriginInfo>> bip32_paths() const override { return keys; }
  bool is_complete() const override { return complete; }
  bool has_signature_from(const Bytes &pubkey) const override { return sigs.count(pubkey) > 0; }
};

class FakeTx : public SignableTransaction {
 public:
  std::vector<FakeInput> inputs;
  size_t num_inputs() const override { return inputs.size(); }
  const SignableTxInput &input(size_t i) const override { return inputs.at(i); }
  Bytes preimage_digest(size_t i) const override { return sha256d(to_bytes("input " + std::to_string(i))); }
  void add_signature(size_t i, const Bytes &pubkey, const Bytes &der_sig) override { inputs.at(i).sigs[pubkey] = der_sig; }
  bool signature_verifies(size_t i, const Bytes &pubkey) const {
    auto it = inputs.at(i).sigs.find(pubkey);
    return it != inputs.at(i).sigs.end() &&
           verify_signature(pubkey, sig_string_from_der_sig(it->second), preimage_digest(i));
  }
};

std::unique_ptr<BIP32_KeyStore> bip44_keystore() { return from_bip39_seed(kBip39Phrase, "", "m/44'/5'/0'"); }

KeyOriginInfo origin_of(const Xpub &ks, const Bip32Path &suffix) {
  auto [fp, path] = ks.get_fp_and_derivation_to_be_used_in_partial_tx(suffix, false);
  return {fp, path};
}

std::unique_ptr<KeyStore> reload(const KeyStore &ks) {
  json::Object doc{{"keystore", ks.dump()}};
  return load_keystore(json::parse(json::dump(doc)).as_object(), "keystore");
}

TEST(FromSeed, StandardSeedIsItsOwnRoot) {
  std::string seed = Mnemonic("en").make_seed();
  auto ks = from_seed(seed, "ext");
  auto *b = dynamic_cast<BIP32_KeyStore *>(ks.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->get_derivation_prefix(), "m");
  BIP32Node node = BIP32Node::from_xkey(b->xpub());
  EXPECT_EQ(node.depth(), 0);
  EXPECT_EQ(b->get_root_fingerprint(), bh2u(node.calc_fingerprint_of_this_node()));
  EXPECT_EQ(node.to_xpub(),
            BIP32Node::from_rootseed(Mnemonic::mnemonic_to_seed(seed, "ext")).to_xpub());
  EXPECT_EQ(b->get_seed(std::nullopt), seed);
  EXPECT_EQ(b->get_passphrase(std::nullopt), "ext");
  EXPECT_THROW(b->add_seed(seed), BitcoinException);
  EXPECT_THROW(from_seed("not a seed at all", ""), BitcoinException);
}

TEST(FromSeed, Bip39AccountKey) {
  auto ks = bip44_keystore();
  BIP32Node node = BIP32Node::from_xkey(ks->xpub());
  EXPECT_EQ(node.depth(), 3);
  EXPECT_EQ(node.child_number_u32(), 0x80000000u);
  EXPECT_EQ(ks->dump().at("derivation").as_string(), "m/44'/5'/0'");
  BIP32Node root = BIP32Node::from_rootseed(bip39_to_seed(kBip39Phrase, ""));
  EXPECT_EQ(ks->get_root_fingerprint(), bh2u(root.calc_fingerprint_of_this_node()));
  EXPECT_FALSE(ks->has_seed());
  EXPECT_FALSE(ks->is_watching_only());
  // The key at 0/5 of the account is the one BIP32 gives for the full path.
  EXPECT_EQ(ks->derive_pubkey(0, 5), root.subkey_at_private_derivation(std::string_view("m/44'/5'/0'/0/5")).pubkey_bytes());
  // The partial-transaction xpub carries the full depth.
  BIP32Node ptx = BIP32Node::from_xkey(ks->get_xpub_to_be_used_in_partial_tx(false));
  EXPECT_EQ(ptx.depth(), 3);
  BIP32Node ptx_suffix = BIP32Node::from_xkey(ks->get_xpub_to_be_used_in_partial_tx(true));
  EXPECT_EQ(ptx_suffix.depth(), 0);
  EXPECT_EQ(ptx_suffix.fingerprint(), Bytes(4, 0));
  EXPECT_EQ(ptx_suffix.child_number(), Bytes(4, 0));
}

TEST(Records, EveryKindRoundTrips) {
  std::vector<std::unique_ptr<KeyStore>> stores;
  stores.push_back(from_seed(Mnemonic("en").make_seed(), "pass"));
  stores.push_back(bip44_keystore());
  stores.push_back(from_xpub(bip44_keystore()->xpub()));
  stores.push_back(from_seed(kOldHex, ""));
  stores.push_back(from_old_mpk(Old_KeyStore::mpk_from_seed(kOldHex)));
  stores.push_back(from_private_key_list(
      serialize_privkey(bfh(std::string(63, '0') + "1"), true, "p2pkh", true) + "\n" +  // bare WIF
      serialize_privkey(bfh(std::string(63, '0') + "2"), false, "p2pkh")));
  auto fuzo = std::make_unique<FUZO_BIP32_KeyStore>(3);
  fuzo->add_xprv(BIP32Node::from_rootseed(Bytes(32, 7)).to_xprv());
  stores.push_back(std::move(fuzo));
  for (const auto &ks : stores) {
    auto back = reload(*ks);
    EXPECT_EQ(back->type(), ks->type());
    EXPECT_EQ(back->dump(), ks->dump()) << json::dump(ks->dump());
    EXPECT_EQ(back->is_watching_only(), ks->is_watching_only()) << ks->type();
  }
  EXPECT_EQ(stores[2]->dump().at("xprv"), json::Value());
  EXPECT_TRUE(stores[2]->is_watching_only());
  EXPECT_EQ(stores[5]->dump().at("keypairs").size(), 2u);
  EXPECT_EQ(stores[6]->dump().at("addr_deriv_offset").as_int(), 3);
  FUZO_BIP32_KeyStore plain;
  EXPECT_FALSE(plain.dump().contains("addr_deriv_offset"));
}

TEST(Records, LoadingErrors) {
  json::Object doc = json::parse(R"({"a": {"xpub": "x"}, "b": {"type": "paper"}, "c": {"type": "hardware", "hw_type": "abacus"},
                                     "d": {"type": "bip32", "pw_hash_version": 2}, "e": {"type": "imported", "pw_hash_version": 3}})")
                         .as_object();
  try {
    load_keystore(doc, "a");
    FAIL();
  } catch (const WalletFileException &e) {
    EXPECT_STREQ(e.what(), "Wallet format requires update.\nCannot find keystore for name a");
  }
  EXPECT_THROW(load_keystore(doc, "missing"), WalletFileException);
  try {
    load_keystore(doc, "b");
    FAIL();
  } catch (const WalletFileException &e) {
    EXPECT_STREQ(e.what(), "Unknown type paper for keystore named b");
  }
  try {
    load_keystore(doc, "c");
    FAIL();
  } catch (const WalletFileException &e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("unknown hardware type: abacus. hw_keystores: ")) << e.what();
  }
  EXPECT_THROW(load_keystore(doc, "d"), UnsupportedPasswordHashVersion);
  EXPECT_THROW(load_keystore(doc, "e"), UnexpectedPasswordHashVersion);
}

class DeviceClient : public HardwareClient {
 public:
  bool has_usable_connection_with_device() override { return true; }
  std::string request_root_fingerprint_from_device() override { return "0badf00d"; }
  std::string label() override { return "my device"; }
  std::string get_soft_device_id() override { return "id-1"; }
  std::string get_password_for_storage_encryption() override { return "device password"; }
};

TEST(Records, HardwareKeystoreThroughRegistry) {
  register_keystore("trezor", [](const json::Object &r) { return std::make_unique<Hardware_KeyStore>(r); });
  int inits = 0;
  set_hardware_keystore_init_hook([&](Hardware_KeyStore &) { ++inits; });
  auto account = bip44_keystore();
  json::Object doc{{"keystore", json::Object{{"type", "hardware"},
                                             {"hw_type", "trezor"},
                                             {"xpub", account->xpub()},
                                             {"derivation", "m/44'/5'/0'"},
                                             {"root_fingerprint", nullptr},
                                             {"label", ""},
                                             {"soft_device_id", ""}}}};
  auto ks = load_keystore(doc, "keystore");
  set_hardware_keystore_init_hook({});
  EXPECT_EQ(inits, 1);
  auto *hw = dynamic_cast<Hardware_KeyStore *>(ks.get());
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->get_type_text(), "hw[trezor]");
  EXPECT_FALSE(hw->may_have_password());
  EXPECT_FALSE(hw->ready_to_sign());
  DeviceClient client;
  hw->opportunistically_fill_in_missing_info_from_device(client);
  EXPECT_TRUE(hw->is_requesting_to_be_rewritten_to_wallet_file);
  EXPECT_EQ(hw->get_root_fingerprint(), "0badf00d");
  EXPECT_EQ(hw->label(), "my device");
  hw->set_client(std::make_shared<DeviceClient>());
  EXPECT_TRUE(hw->ready_to_sign());
  EXPECT_EQ(reload(*hw)->dump(), hw->dump());
  EXPECT_EQ(hw->derive_pubkey(1, 2), account->derive_pubkey(1, 2));
}

TEST(Passwords, WrongPasswordIsInvalidPasswordForEveryKind) {
  std::vector<std::unique_ptr<Software_KeyStore>> stores;
  stores.emplace_back(dynamic_cast<Software_KeyStore *>(from_seed(Mnemonic("en").make_seed(), "").release()));
  stores.emplace_back(dynamic_cast<Software_KeyStore *>(from_seed(kOldHex, "").release()));
  stores.emplace_back(from_private_key_list(serialize_privkey(bfh(std::string(63, '0') + "3"), true, "p2pkh")));
  for (auto &ks : stores) {
    json::Object clear = ks->dump();
    ks->update_password(std::nullopt, std::string("secret"));
    EXPECT_EQ(ks->pw_hash_version(), 1);
    std::string encoded = json::dump(ks->dump());
    EXPECT_NE(encoded, json::dump(clear)) << ks->type();
    ks->check_password(std::string("secret"));
    EXPECT_THROW(ks->check_password(std::string("wrong")), InvalidPassword) << ks->type();
    if (auto *d = dynamic_cast<Deterministic_KeyStore *>(ks.get())) {
      EXPECT_THROW(d->get_seed(std::string("wrong")), InvalidPassword) << ks->type();
    }
    // A reloaded keystore still knows its password and nothing else.
    auto back = reload(*ks);
    auto *sw = dynamic_cast<Software_KeyStore *>(back.get());
    EXPECT_THROW(sw->check_password(std::string("Secret")), InvalidPassword) << ks->type();
    sw->check_password(std::string("secret"));
    // An empty new password stores the secrets in the clear again.
    ks->update_password(std::string("secret"), std::string(""));
    EXPECT_EQ(ks->dump(), clear) << ks->type();
  }
}

TEST(Passwords, SeedAndKeysComeBackUnderThePassword) {
  std::string seed = Mnemonic("en").make_seed();
  auto ks = from_seed(seed, "ext");
  auto *b = dynamic_cast<BIP32_KeyStore *>(ks.get());
  SecretKey before = b->get_private_key(Bip32Path{0, 1}, std::nullopt);
  b->update_password(std::nullopt, std::string("pw"));
  EXPECT_EQ(b->get_seed(std::string("pw")), seed);
  EXPECT_EQ(b->get_passphrase(std::string("pw")), "ext");
  EXPECT_EQ(b->get_private_key(Bip32Path{0, 1}, std::string("pw")).secret, before.secret);
  EXPECT_THROW(b->get_private_key(Bip32Path{0, 1}, std::string("pq")), InvalidPassword);
  EXPECT_THROW(b->update_password(std::string("nope"), std::string("x")), InvalidPassword);
}

TEST(OldKeystore, WordsAndHexGiveOneKeystore) {
  std::string words;
  for (auto &w : mn_encode(kOldHex)) words += w + " ";
  auto by_hex = from_seed(kOldHex, "");
  auto by_words = from_seed(words, "");
  auto *a = dynamic_cast<Old_KeyStore *>(by_hex.get());
  auto *b = dynamic_cast<Old_KeyStore *>(by_words.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get_master_public_key(), b->get_master_public_key());
  // Stretching and key offsets computed independently (plain affine arithmetic).
  EXPECT_EQ(a->get_master_public_key(),
            "7a4a6acb200cb895e5c518fe1d5c094de578cf4e86daf61e4e283a22456551cf3a25f28e9ed6316de40e5cb6e33313e80898e1f3e0011e84dc"
            "aeb6c6e260328a");
  EXPECT_EQ(bh2u(a->derive_pubkey(0, 0)),
            "044b0fc7cae0714579479ea9f2c940445a1a806f628807429d792f071d2d8dc81d690aae8b535cc54f4b9f973b571a9352bc48bd8c95fe6fa6"
            "bbb5c973d87a433b");
  EXPECT_EQ(bh2u(a->derive_pubkey(1, 5)),
            "04fb70ed0da0825bba9ecc8a8e458ec77f92ec6b89474b44eef26fa6a35cdf4ddfa56c2cf5dee4845fa629707d6047a7f6662697fd728ed76f"
            "8e62254f0f930014");
  EXPECT_TRUE(is_old_mpk(a->get_master_public_key()));
  EXPECT_EQ(b->get_seed(std::nullopt) + " ", words);  // words, though the record keeps hex
  EXPECT_EQ(a->get_seed(std::nullopt) + " ", words);
  EXPECT_EQ(a->dump().at("seed").as_string(), kOldHex);
  // Secret and public derivations agree; keys are uncompressed.
  for (uint32_t change : {0u, 1u}) {
    SecretKey k = a->get_private_key(Bip32Path{change, 4}, std::nullopt);
    EXPECT_FALSE(k.compressed);
    EXPECT_EQ(ECPrivkey(k.secret).get_public_key_bytes(false), a->derive_pubkey(change, 4));
  }
  EXPECT_NE(a->derive_pubkey(0, 4), a->derive_pubkey(1, 4));
  EXPECT_THROW(a->derive_pubkey(2, 0), CannotDerivePubkey);
  EXPECT_THROW(Old_KeyStore().format_seed("not old words"), BitcoinException);
  auto watch = from_old_mpk(a->get_master_public_key());
  EXPECT_TRUE(watch->is_watching_only());
  EXPECT_EQ(watch->derive_pubkey(1, 9), a->derive_pubkey(1, 9));
}

TEST(Signing, SignsOnlyItsOwnUnsignedKeys) {
  auto ks = bip44_keystore();
  auto other = from_bip39_seed(kBip39Phrase, "other", "m/44'/5'/0'");
  FakeTx tx;
  tx.inputs.resize(3);
  Bytes mine0 = ks->derive_pubkey(0, 0), mine1 = ks->derive_pubkey(1, 7), theirs = other->derive_pubkey(0, 0);
  tx.inputs[0].keys = {{theirs, origin_of(*other, {0, 0})}, {mine0, origin_of(*ks, {0, 0})}};
  tx.inputs[1].keys = {{mine1, origin_of(*ks, {1, 7})}};
  tx.inputs[2].keys = {{mine0, origin_of(*ks, {0, 0})}};
  tx.inputs[2].complete = true;
  EXPECT_TRUE(ks->can_sign(tx));
  EXPECT_TRUE(ks->can_sign_txin(tx.inputs[0]));
  EXPECT_FALSE(ks->can_sign_txin(tx.inputs[2]));
  ks->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.signature_verifies(0, mine0));
  EXPECT_TRUE(tx.signature_verifies(1, mine1));
  EXPECT_EQ(tx.inputs[0].sigs.count(theirs), 0u);
  EXPECT_TRUE(tx.inputs[2].sigs.empty());
  EXPECT_FALSE(ks->can_sign(tx));  // nothing left to sign
  auto found = ks->find_my_pubkey_in_txinout(tx.inputs[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, mine0);
  EXPECT_EQ(convert_bip32_intpath_to_strpath(found->second), "m/44'/5'/0'/0/0");
}

TEST(Signing, WatchOnlyKeystoresRefuse) {
  auto ks = bip44_keystore();
  auto watch = from_xpub(ks->xpub());
  FakeTx tx;
  tx.inputs.resize(1);
  tx.inputs[0].keys = {{ks->derive_pubkey(0, 3), origin_of(*ks, {0, 3})}};
  EXPECT_FALSE(watch->can_sign(tx));
  EXPECT_TRUE(watch->can_sign(tx, true));
  watch->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.inputs[0].sigs.empty());
  EXPECT_THROW(watch->get_private_key(Bip32Path{0, 3}, std::nullopt), std::exception);
  auto old_watch = from_old_mpk(Old_KeyStore::mpk_from_seed(kOldHex));
  old_watch->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.inputs[0].sigs.empty());
}

TEST(Signing, MessagesAndImportedKeys) {
  auto ks = from_private_key_list("  " + serialize_privkey(bfh(std::string(63, '0') + "5"), false, "p2pkh") + "\n\n");
  ASSERT_EQ(ks->keypairs().size(), 1u);
  std::string pubkey = ks->keypairs().begin()->first;
  EXPECT_EQ(pubkey.size(), 130u);  // uncompressed, as imported
  Bytes sig = ks->sign_message(pubkey, "hello", std::nullopt);
  EXPECT_TRUE(verify_message_with_address(public_key_to_p2pkh(bfh(pubkey)), sig, to_bytes("hello")));
  std::string envelope = ECPubkey(bfh(pubkey)).encrypt_message(to_bytes("note"));
  EXPECT_EQ(ks->decrypt_message(pubkey, envelope, std::nullopt), to_bytes("note"));
  FakeInput in;
  in.keys = {{bfh(pubkey), KeyOriginInfo{Bytes(4, 0), {}}}};
  EXPECT_EQ(ks->get_pubkey_derivation(bfh(pubkey), in), KeyDerivation(pubkey));
  ks->delete_imported_key(pubkey);
  EXPECT_FALSE(ks->get_pubkey_derivation(bfh(pubkey), in));
}

// Paths in a transaction come from outside: they must never make the keystore answer
// with the key of another branch, and a path it cannot derive is simply not ours.
TEST(PubkeyDerivation, OutsidePathsNeverMatchTheWrongKey) {
  auto ks = bip44_keystore();
  Bytes fp = bfh(*ks->get_root_fingerprint());
  Bip32Path prefix = convert_bip32_path_to_list_of_uint32("m/44'/5'/0'");
  auto full = [&](Bip32Path suffix) {
    Bip32Path p = prefix;
    p.insert(p.end(), suffix.begin(), suffix.end());
    return p;
  };
  Bytes key00 = ks->derive_pubkey(0, 0);  // fills the cache of branch 0
  FakeInput in;
  struct Case {
    KeyOriginInfo origin;
    bool ours;
  } cases[] = {
      {{fp, full({0, 0})}, true},
      {{fp, full({2, 0})}, false},                 // another even branch
      {{fp, full({0, 1})}, false},                 // another index
      {{fp, full({BIP32_PRIME, 0})}, false},       // hardened: refused, not a crash
      {{fp, full({0, BIP32_PRIME | 5})}, false},
      {{fp, full({0})}, false},
      {{fp, {}}, false},
      {{Bytes(4, 9), {7, 7, 0, 0}}, true},         // unknown origin: last two elements
      {{Bytes(4, 9), {0, 0, 0, 2}}, false},
  };
  for (const auto &c : cases) {
    in.keys = {{key00, c.origin}};
    EXPECT_EQ(ks->get_pubkey_derivation(key00, in).has_value(), c.ours) << convert_bip32_intpath_to_strpath(c.origin.path);
  }
  in.keys = {{key00, {fp, full({0, 0})}}};
  EXPECT_EQ(ks->get_pubkey_derivation(key00, in, false), KeyDerivation(full({0, 0})));
  EXPECT_FALSE(ks->get_pubkey_derivation(ks->derive_pubkey(0, 1), in));  // key not in the map

  // A suffix relative to the xpub itself, as a watch-only copy without origin writes it.
  auto bare = std::make_unique<BIP32_KeyStore>();
  bare->add_xpub(BIP32Node::from_xkey(ks->xpub()).with_header(2, Bytes(4, 1), Bytes(4, 2)).to_xpub());
  EXPECT_FALSE(bare->get_root_fingerprint());
  in.keys = {{key00, {bare->get_bip32_node_for_xpub().calc_fingerprint_of_this_node(), {0, 0}}}};
  EXPECT_EQ(bare->get_pubkey_derivation(key00, in), KeyDerivation(Bip32Path{0, 0}));
  EXPECT_FALSE(bare->get_pubkey_derivation(key00, in, false));  // prefix unknown

  // The old keystore refuses branch 2 and answers absent.
  auto old = from_seed(kOldHex, "");
  auto *o = dynamic_cast<Old_KeyStore *>(old.get());
  Bytes ok = o->derive_pubkey(1, 3);
  in.keys = {{ok, {bfh(*o->get_root_fingerprint()), {1, 3}}}};
  EXPECT_EQ(o->get_pubkey_derivation(ok, in), KeyDerivation(Bip32Path{1, 3}));
  in.keys = {{ok, {bfh(*o->get_root_fingerprint()), {2, 0}}}};
  EXPECT_FALSE(o->get_pubkey_derivation(ok, in));
}

TEST(PubkeyDerivation, CachesFilledFromManyThreadsStayRight) {
  auto ks = bip44_keystore();
  BIP32Node account = BIP32Node::from_xkey(ks->xpub());
  std::vector<std::thread> threads;
  std::vector<std::vector<Bytes>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t n = 0; n < 40; ++n) got[t].push_back(ks->derive_pubkey(static_cast<uint32_t>(t % 3), n));
    });
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (uint32_t n = 0; n < 40; n += 13)
      EXPECT_EQ(got[t][n], account.subkey_at_public_derivation(Bip32Path{static_cast<uint32_t>(t % 3), n}).pubkey_bytes());
}

TEST(MixingKeystore, ShiftedBranches) {
  Bytes seed(32, 3);
  BIP32Node root = BIP32Node::from_rootseed(seed);
  for (int offset : {1, 3}) {
    FUZO_BIP32_KeyStore ks(offset);
    ks.add_xprv(root.to_xprv());
    uint32_t base = 2 * static_cast<uint32_t>(offset);
    EXPECT_EQ(ks.derive_pubkey(0, 4), root.subkey_at_public_derivation(Bip32Path{base, 4}).pubkey_bytes());
    EXPECT_EQ(ks.derive_pubkey(1, 4), root.subkey_at_public_derivation(Bip32Path{base + 1, 4}).pubkey_bytes());
    SecretKey k = ks.get_private_key(Bip32Path{1, 4}, std::nullopt);
    EXPECT_EQ(ECPrivkey(k.secret).get_public_key_bytes(true), ks.derive_pubkey(1, 4));
    // A transaction names the real branch; it is recognised and signed with that key.
    FakeTx tx;
    tx.inputs.resize(1);
    Bytes pub = ks.derive_pubkey(0, 4);
    tx.inputs[0].keys = {{pub, origin_of(ks, {base, 4})}};
    ks.sign_transaction(tx, std::nullopt);
    EXPECT_TRUE(tx.signature_verifies(0, pub)) << offset;
  }
}

TEST(KeyOriginInfo, AddKeyOriginChecks) {
  auto ks = bip44_keystore();
  EXPECT_THROW(ks->add_key_origin(std::string("m/44'/5'/0'"), std::string("xyz")), BitcoinException);
  EXPECT_THROW(ks->add_key_origin(std::string("m/44'/5'/1'"), std::nullopt), BitcoinException);
  BIP32Node other_root = BIP32Node::from_rootseed(Bytes(32, 1));
  EXPECT_THROW(ks->add_key_origin_from_root_node("m/44'/5'/0'", other_root), BitcoinException);
  ks->is_requesting_to_be_rewritten_to_wallet_file = false;
  ks->add_key_origin(std::string("m/44h/5h/0h"), std::string("ABCDEF01"));
  EXPECT_EQ(ks->get_root_fingerprint(), "abcdef01");
  EXPECT_EQ(ks->get_derivation_prefix(), "m/44'/5'/0'");
  EXPECT_TRUE(ks->is_requesting_to_be_rewritten_to_wallet_file);
}

TEST(Detection, WhatTheUserTyped) {
  BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 5));
  std::string xprv = root.to_xprv(), xpub = root.to_xpub();
  std::string mpk = Old_KeyStore::mpk_from_seed(kOldHex);
  std::string addr1 = public_key_to_p2pkh(root.pubkey_bytes());
  std::string addr2 = public_key_to_p2pkh(root.subkey_at_public_derivation(Bip32Path{1}).pubkey_bytes());
  std::string k1 = serialize_privkey(bfh(std::string(63, '0') + "7"), true, "p2pkh");
  std::string k2 = serialize_privkey(bfh(std::string(63, '0') + "8"), false, "p2pkh");  // "p2pkh:" form

  EXPECT_TRUE(is_address_list(addr1 + "\n " + addr2));
  EXPECT_FALSE(is_address_list(""));
  EXPECT_FALSE(is_address_list(addr1 + " nonsense"));

  EXPECT_TRUE(is_private_key_list(k1 + "\n" + k2));
  EXPECT_TRUE(is_private_key_list(k1.substr(0, 10) + " " + k1.substr(10)));  // spaces inside a key
  EXPECT_FALSE(is_private_key_list(k1.substr(0, 10) + " " + k1.substr(10), false));
  EXPECT_FALSE(is_private_key_list(k1 + "\n" + addr1));
  EXPECT_FALSE(is_private_key_list("\n"));
  EXPECT_THROW(get_private_keys(k1 + "\nbogus", true, true), std::exception);

  EXPECT_TRUE(is_old_mpk(mpk));
  EXPECT_FALSE(is_old_mpk(std::string(128, '0')));
  EXPECT_TRUE(is_master_key(mpk));
  EXPECT_TRUE(is_master_key(xpub));
  EXPECT_TRUE(is_bip32_key(xprv));
  EXPECT_FALSE(is_master_key(addr1));

  EXPECT_FALSE(from_master_key(xprv)->is_watching_only());
  EXPECT_EQ(from_master_key(mpk)->type(), "old");
  EXPECT_TRUE(from_master_key(xpub)->is_watching_only());
  EXPECT_THROW(from_master_key("xpub nothing"), BitcoinException);
}

TEST(Detection, LegacyVersionKeyIsRewrittenWithCurrentVersion) {
  BIP32Node root = BIP32Node::from_rootseed(Bytes(32, 5));
  Bytes raw = root.to_xpub_bytes();
  uint32_t v = net().SORVELINP_HEADER;
  raw[0] = static_cast<uint8_t>(v >> 24);
  raw[1] = static_cast<uint8_t>(v >> 16);
  raw[2] = static_cast<uint8_t>(v >> 8);
  raw[3] = static_cast<uint8_t>(v);
  auto ks = from_xpub(EncodeBase58Check(raw));
  EXPECT_EQ(ks->xpub(), root.to_xpub());
  EXPECT_TRUE(ks->xpub().starts_with("xpub"));
}

}  // namespace
}  // namespace halvoren
