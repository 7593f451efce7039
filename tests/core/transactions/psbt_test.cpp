// Partial transactions: BIP 174 vectors, multisig signing by several parties, combining,
// joining and the accepted text forms.
#include <gtest/gtest.h>

#include <random>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/base64.h"
#include "core/foundations/ecc.h"
#include "core/foundations/script.h"
#include "core/transactions/transaction.h"

namespace halvoren {
namespace {

Bytes secret(uint8_t i) { return Bytes(32, i); }
Bytes pubkey_of(uint8_t i) { return ECPrivkey(secret(i)).get_public_key_bytes(true); }

// BIP 174 valid case: a finalized P2PKH input and a P2SH-P2WPKH input. Its witness
// fields are unknown keys here and must survive.
const char *kValidFinalizedP2pkh =
    "70736274ff0100a00200000002ab0949a08c5af7c49b8212f417e2f15ab3f5c33dcf153821a8139f877a5b7be40000000000feffffffab0949"
    "a08c5af7c49b8212f417e2f15ab3f5c33dcf153821a8139f877a5b7be40100000000feffffff02603bea0b000000001976a914768a40bbd740"
    "cbe81d988e71de2a4d5c71396b1d88ac8e240000000000001976a9146f4620b553fa095e721b9ee0efe9fa039cca459788ac000000000001"
    "076a47304402204759661797c01b036b25928948686218347d89864b719e1f7fcf57d1e511658702205309eabf56aa4d8891ffd111fdf1336f"
    "3a29da866d7f8486d75546ceedaf93190121035cdc61fc7ba971c0b501a646a2a83b102cb43881217ca682dc86e2d73fa882920001012000e1"
    "f5050000000017a9143545e6e33b832c47050f24d3eeb93c9c03948bc787010416001485d13537f2e265405a34dbafa9e3dda01fb82308000000";

// BIP 174 invalid cases that stay invalid here.
const char *kInvalidSighashTypedKey =
    "70736274ff0100730200000001301ae986e516a1ec8ac5b4bc6573d32f83b465e23ad76167d68b38e730b4dbdb0000000000ffffffff0274"
    "7b01000000000017a91403aa17ae882b5d0d54b25d63104e4ffece7b9ea2876043993b0000000017a914b921b1ba6f722e4bfa83b6557a31"
    "39986a42ec8387000000000001011f00ca9a3b00000000160014d2d94b64ae08587eefc8eeb187c601e939f9037c02030001000000000100"
    "16001462e9e982fff34dd8239610316b090cd2a3b747cb000100220020876bad832f1d168015ed41232a9ea65a1815d9ef13c0ef8759f64b"
    "5b2b278a65010125512103b7ce23a01c5b4bf00a642537cdfabb315b668332867478ef51309d2bd57f8a8751ae00";
const char *kInvalidOutputRedeemScriptTypedKey =
    "70736274ff0100730200000001301ae986e516a1ec8ac5b4bc6573d32f83b465e23ad76167d68b38e730b4dbdb0000000000ffffffff0274"
    "7b01000000000017a91403aa17ae882b5d0d54b25d63104e4ffece7b9ea2876043993b0000000017a914b921b1ba6f722e4bfa83b6557a31"
    "39986a42ec8387000000000001011f00ca9a3b00000000160014d2d94b64ae08587eefc8eeb187c601e939f9037c000200001600146"
    "2e9e982fff34dd8239610316b090cd2a3b747cb000100220020876bad832f1d168015ed41232a9ea65a1815d9ef13c0ef8759f64b5b2b27"
    "8a65010125512103b7ce23a01c5b4bf00a642537cdfabb315b668332867478ef51309d2bd57f8a8751ae00";
const char *kInvalidWitnessSerializedUnsignedTx =
    "70736274ff01007802000000000101268171371edff285e937adeea4b37b78000c0566cbb3ad64641713ca42171bf60000000000feffffff"
    "02d3dff505000000001976a914d0c59903c5bac2868760e90fd521a4665aa7652088ac00e1f5050000000017a9143545e6e33b832c47050f"
    "24d3eeb93c9c03948bc78700b32e130000";
// BIP 174 invalid case that is valid here: the key type 0x01 of an output is the
// witness script, which this coin does not have, so it is an unknown key and is kept.
const char *kWitnessScriptTypedKeyIsUnknownHere =
    "70736274ff0100730200000001301ae986e516a1ec8ac5b4bc6573d32f83b465e23ad76167d68b38e730b4dbdb0000000000ffffffff0274"
    "7b01000000000017a91403aa17ae882b5d0d54b25d63104e4ffece7b9ea2876043993b0000000017a914b921b1ba6f722e4bfa83b6557a31"
    "39986a42ec8387000000000001011f00ca9a3b00000000160014d2d94b64ae08587eefc8eeb187c601e939f9037c00010016001462e9e982"
    "fff34dd8239610316b090cd2a3b747cb000100220020876bad832f1d168015ed41232a9ea65a1815d9ef13c0ef8759f64b5b2b278a652101"
    "0025512103b7ce23a01c5b4bf00a642537cdfabb315b668332867478ef51309d06d57f8a8751ae00";

TEST(Psbt, Bip174ValidCaseReadsAndWritesBackItsFields) {
  auto tx = PartialTransaction::from_raw_psbt(std::string_view(kValidFinalizedP2pkh));
  ASSERT_EQ(tx.num_inputs(), 2u);
  EXPECT_TRUE(tx.inputs()[0].script_sig.has_value());
  EXPECT_TRUE(tx.inputs()[0].is_complete());
  EXPECT_FALSE(tx.inputs()[1].is_complete());
  EXPECT_EQ(tx.inputs()[1].unknown.size(), 1u);  // the witness UTXO
  EXPECT_TRUE(tx.inputs()[1].redeem_script.has_value());
  EXPECT_FALSE(tx.is_complete());
  // Base64 and hex forms give the same transaction; writing and reading is stable.
  Bytes raw = bfh(kValidFinalizedP2pkh);
  auto from_b64 = PartialTransaction::from_raw_psbt(base64_encode(raw));
  EXPECT_EQ(from_b64.serialize_psbt(), tx.serialize_psbt());
  auto again = PartialTransaction::from_raw_psbt(tx.serialize_psbt());
  EXPECT_EQ(again.serialize_psbt(), tx.serialize_psbt());
  EXPECT_EQ(again.inputs()[1].unknown, tx.inputs()[1].unknown);
  EXPECT_TRUE(tx.serialize().starts_with("cHNidP"));
}

TEST(Psbt, Bip174InvalidCases) {
  const std::pair<const char *, const char *> cases[] = {
      {kInvalidSighashTypedKey, "key for PSBT_IN_SIGHASH_TYPE must be empty"},
      {kInvalidOutputRedeemScriptTypedKey, "key for PSBT_OUT_REDEEM_SCRIPT must be empty"},
      {kInvalidWitnessSerializedUnsignedTx, "tx needs to have at least 1 input"},
      // a network transaction, not a PSBT
      {"0200000001268171371edff285e937adeea4b37b78000c0566cbb3ad64641713ca42171bf60000000000feffffff0100", "bad magic"},
      // no unsigned transaction
      {"70736274ff000100", "PSBT missing required global section PSBT_GLOBAL_UNSIGNED_TX"},
      {"70736274ff01fb0401000000000000", "PSBT missing required global section PSBT_GLOBAL_UNSIGNED_TX"},
  };
  for (const auto &[hex, message] : cases) {
    try {
      PartialTransaction::from_raw_psbt(bfh(hex));
      ADD_FAILURE() << message;
    } catch (const SerializationError &e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_THROW(PartialTransaction::from_raw_psbt(bfh("0200000001")), BadHeaderMagic);
}

TEST(Psbt, Bip174InvalidWitnessKeysAreUnknownFieldsHere) {
  auto tx = PartialTransaction::from_raw_psbt(bfh(kWitnessScriptTypedKeyIsUnknownHere));
  ASSERT_EQ(tx.num_outputs(), 2u);
  EXPECT_FALSE(tx.outputs()[1].unknown.empty());
  auto back = PartialTransaction::from_raw_psbt(tx.serialize_psbt());
  EXPECT_EQ(back.outputs()[1].unknown, tx.outputs()[1].unknown);
  EXPECT_EQ(back.inputs()[0].unknown, tx.inputs()[0].unknown);
}

// A funding transaction paying `value` to `script`.
std::shared_ptr<Transaction> funding_tx(const Bytes &script, int64_t value) {
  auto tx = PartialTransaction::from_io({PartialTxInput(TxOutpoint(Bytes(32, 9), 0), Bytes{0x51})},
                                        {PartialTxOutput(script, value)});
  return std::make_shared<Transaction>(bfh(tx.serialize_to_network()));
}

struct Multisig {
  std::vector<Bytes> pubkeys;  // sorted
  Bytes redeem;
  std::string address;
};

Multisig two_of_three() {
  Multisig m;
  m.pubkeys = {pubkey_of(11), pubkey_of(12), pubkey_of(13)};
  std::sort(m.pubkeys.begin(), m.pubkeys.end());
  std::vector<std::string> hex;
  for (auto &p : m.pubkeys) hex.push_back(bh2u(p));
  m.redeem = bfh(multisig_script(hex, 2));
  m.address = redeem_script_to_address("p2sh", bh2u(m.redeem));
  return m;
}

uint8_t key_for(const Bytes &pk) {
  for (uint8_t i : {11, 12, 13})
    if (pubkey_of(i) == pk) return i;
  return 0;
}

PartialTransaction unsigned_multisig_spend(const Multisig &m) {
  auto fund = funding_tx(bfh(address_to_script(m.address)), 100000);
  PartialTxInput in(TxOutpoint(bfh(*fund->txid()), 0));
  in.set_utxo(fund);
  in.script_type = "p2sh";
  in.num_sig = 2;
  in.pubkeys = m.pubkeys;
  in.redeem_script = m.redeem;
  return PartialTransaction::from_io(
      {in}, {PartialTxOutput::from_address_and_value(public_key_to_p2pkh(pubkey_of(20)), 90000)});
}

// The signatures of a finished scriptSig, each checked against the signature hash.
std::vector<Bytes> verified_signers(const Transaction &signed_tx, const PartialTransaction &unsigned_tx) {
  auto ops = script_GetOp(*signed_tx.txin(0).script_sig);
  Bytes hash = unsigned_tx.preimage_hash(0);
  std::vector<Bytes> signers;
  for (size_t i = 1; i + 1 < ops.size(); ++i) {
    Bytes der(ops[i].data->begin(), ops[i].data->end() - 1);
    Bytes sig64 = sig_string_from_der_sig(der);
    for (const auto &pk : unsigned_tx.inputs()[0].pubkeys)
      if (verify_signature(pk, sig64, hash)) signers.push_back(pk);
  }
  return signers;
}

TEST(Psbt, TwoOfThreeSignedByTwoPartiesCombinesToAValidTransaction) {
  Multisig m = two_of_three();
  PartialTransaction builder = unsigned_multisig_spend(m);
  std::string exported = builder.serialize();
  ASSERT_TRUE(exported.starts_with("cHNidP"));
  EXPECT_EQ(builder.txid(), std::nullopt);

  // The cosigners read only the PSBT: keys and threshold come from the redeem script.
  auto party_b = PartialTransaction::from_raw_psbt(exported);
  auto party_c = PartialTransaction::from_raw_psbt(exported);
  EXPECT_EQ(party_b.inputs()[0].pubkeys, m.pubkeys);
  EXPECT_EQ(party_b.sign({{bh2u(m.pubkeys[2]), {secret(key_for(m.pubkeys[2])), true}}}), 1);
  EXPECT_EQ(party_c.sign({{bh2u(m.pubkeys[0]), {secret(key_for(m.pubkeys[0])), true}}}), 1);
  std::string from_b = party_b.serialize();
  ASSERT_TRUE(from_b.starts_with("cHNidP"));  // one of two signatures
  EXPECT_EQ(party_b.signature_count(), (std::pair<int, int>{1, 2}));

  PartialTransaction combined = builder;
  combined.combine_with_other_psbt(PartialTransaction::from_raw_psbt(from_b));
  EXPECT_FALSE(combined.is_complete());
  combined.combine_with_other_psbt(PartialTransaction::from_raw_psbt(party_c.serialize()));
  ASSERT_TRUE(combined.is_complete());
  std::string hex = combined.serialize();
  EXPECT_TRUE(is_hex_str(hex));
  ASSERT_TRUE(combined.txid().has_value());

  auto final_tx = tx_from_any(hex);
  EXPECT_EQ(final_tx->txid(), combined.txid());
  // Signatures in key order, whatever order they arrived in.
  EXPECT_EQ(verified_signers(*final_tx, builder), (std::vector<Bytes>{m.pubkeys[0], m.pubkeys[2]}));
  auto ops = script_GetOp(*final_tx->txin(0).script_sig);
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].op, 0);
  EXPECT_EQ(*ops[3].data, m.redeem);
}

TEST(Psbt, FinalisingUsesExactlyTheThresholdOfSignatures) {
  Multisig m = two_of_three();
  PartialTransaction builder = unsigned_multisig_spend(m);
  // Three parties sign independently; combining all three leaves more than needed.
  std::vector<PartialTransaction> parts;
  for (const auto &pk : m.pubkeys) {
    auto p = PartialTransaction::from_raw_psbt(builder.serialize_psbt());
    p.sign({{bh2u(pk), {secret(key_for(pk)), true}}});
    parts.push_back(p);
  }
  // Add the signatures without finalising between them.
  PartialTransaction all = builder;
  for (size_t i = 0; i < 3; ++i)
    for (const auto &[pk, sig] : parts[2 - i].inputs()[0].part_sigs) all.input_mut(0).part_sigs[pk] = sig;
  ASSERT_EQ(all.inputs()[0].part_sigs.size(), 3u);
  all.finalize_psbt();
  Transaction final_tx(bfh(all.serialize()));
  EXPECT_EQ(verified_signers(final_tx, builder), (std::vector<Bytes>{m.pubkeys[0], m.pubkeys[1]}));
}

TEST(Psbt, MapCountAndTrailingBytes) {
  Multisig m = two_of_three();
  Bytes raw = unsigned_multisig_spend(m).serialize_psbt();
  Bytes junk = raw;
  junk.push_back(0);
  try {
    PartialTransaction::from_raw_psbt(junk);
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "extra junk at the end of PSBT");
  }
  Bytes short_maps(raw.begin(), raw.end() - 1);  // drop the output map's end marker
  EXPECT_THROW(PartialTransaction::from_raw_psbt(short_maps), SerializationError);
  // Cut after the global map: no input map at all.
  auto tx = PartialTransaction::from_raw_psbt(raw);
  PartialTransaction bare = PartialTransaction::from_tx(tx);
  Bytes only_global = bare.serialize_psbt();
  only_global.resize(only_global.size() - 2);
  EXPECT_THROW(PartialTransaction::from_raw_psbt(only_global), UnexpectedEndOfStream);
}

TEST(Psbt, InputConsistencyChecks) {
  Multisig m = two_of_three();
  PartialTransaction tx = unsigned_multisig_spend(m);
  auto wrong = funding_tx(bfh(address_to_script(m.address)), 5);
  EXPECT_THROW(tx.input_mut(0).set_utxo(wrong), PSBTInputConsistencyFailure);
  tx.input_mut(0).redeem_script = bfh("51");
  EXPECT_THROW(tx.input_mut(0).validate_data(), PSBTInputConsistencyFailure);
}

TEST(Psbt, GlobalXpubChecks) {
  // A depth-1 node with child number 5.
  Bytes node = bfh("0488b21e01aabbccdd00000005") ;
  node.resize(13 + 32, 0x11);
  Bytes key = pubkey_of(3);
  node.insert(node.end(), key.begin(), key.end());
  ASSERT_EQ(node.size(), 78u);
  PartialTransaction tx = unsigned_multisig_spend(two_of_three());
  tx.xpubs[node] = {bfh("01020304"), {5}};
  auto back = PartialTransaction::from_raw_psbt(tx.serialize_psbt());
  EXPECT_EQ(back.xpubs, tx.xpubs);
  tx.xpubs[node] = {bfh("01020304"), {6}};
  EXPECT_THROW(PartialTransaction::from_raw_psbt(tx.serialize_psbt()), SerializationError);
  tx.xpubs[node] = {bfh("01020304"), {5, 5}};
  EXPECT_THROW(PartialTransaction::from_raw_psbt(tx.serialize_psbt()), SerializationError);
  tx.xpubs[node] = {bfh("010203"), {5}};
  EXPECT_THROW(tx.serialize_psbt(), SerializationError);
  tx.xpubs.clear();
  tx.unknown[bfh("fb")] = bfh("01000000");  // version 1
  try {
    PartialTransaction::from_raw_psbt(tx.serialize_psbt());
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "Only PSBTs with version 0 are supported. Found version: 1");
  }
}

TEST(Psbt, DuplicateKeysAreRefused) {
  Bytes raw = unsigned_multisig_spend(two_of_three()).serialize_psbt();
  // Insert a second unknown global key twice right after the magic.
  Bytes dup = Bytes(raw.begin(), raw.begin() + 5);
  Bytes entry = bfh("02fc0101ff");
  append(dup, entry);
  append(dup, entry);
  dup.insert(dup.end(), raw.begin() + 5, raw.end());
  try {
    PartialTransaction::from_raw_psbt(dup);
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("duplicate key. PSBT global key for unknown type", 0), 0u) << e.what();
  }
}

TEST(Psbt, JoinAndExport) {
  Multisig m = two_of_three();
  PartialTransaction a = unsigned_multisig_spend(m);
  a.input_mut(0).bip32_paths[m.pubkeys[0]] = {bfh("01020304"), {1, 2}};
  a.output_mut(0).redeem_script = bfh("51");
  a.sign({{bh2u(m.pubkeys[0]), {secret(key_for(m.pubkeys[0])), true}}});
  PartialTransaction b = PartialTransaction::from_io(
      {PartialTxInput(TxOutpoint(Bytes(32, 0x42), 3))}, {PartialTxOutput(bfh("51"), 7)});
  PartialTransaction joined = a;
  joined.join_with_other_psbt(b);
  EXPECT_EQ(joined.num_inputs(), 2u);
  EXPECT_EQ(joined.num_outputs(), 2u);
  for (const auto &in : joined.inputs()) EXPECT_TRUE(in.part_sigs.empty());
  EXPECT_THROW(joined.join_with_other_psbt(b), SerializationError);
  EXPECT_THROW(a.combine_with_other_psbt(b), SerializationError);

  joined.prepare_for_export_for_coinjoin();
  for (const auto &in : joined.inputs()) EXPECT_TRUE(in.bip32_paths.empty());
  for (const auto &out : joined.outputs()) EXPECT_FALSE(out.redeem_script.has_value());
}

TEST(Psbt, TextForms) {
  Multisig m = two_of_three();
  PartialTransaction tx = unsigned_multisig_spend(m);
  Bytes psbt = tx.serialize_psbt();
  for (const std::string &text : {tx.serialize(), bh2u(psbt), tx.to_qr_data(), "  " + bh2u(psbt) + "\n"}) {
    auto back = tx_from_any(text);
    auto *p = dynamic_cast<PartialTransaction *>(back.get());
    ASSERT_NE(p, nullptr) << text.substr(0, 20);
    EXPECT_EQ(p->serialize_psbt(), psbt);
  }
  EXPECT_NE(dynamic_cast<PartialTransaction *>(tx_from_any(psbt).get()), nullptr);
  tx.sign({{bh2u(m.pubkeys[0]), {secret(key_for(m.pubkeys[0])), true}},
           {bh2u(m.pubkeys[1]), {secret(key_for(m.pubkeys[1])), true}}});
  std::string hex = tx.serialize();
  auto plain = tx_from_any(tx.to_qr_data());
  EXPECT_EQ(plain->serialize(), hex);
  EXPECT_EQ(dynamic_cast<PartialTransaction *>(plain.get()), nullptr);

  const std::pair<std::string, std::string> bad[] = {
      {"", "empty string"},
      {"   ", "empty string"},
      {"hello world, this is not a transaction at all", "failed to recognize transaction encoding for txt: hello world, this is not a tra..."},
      {"48505446ff00", "Partial transactions generated with old Zuno Halvoren versions (< 4.0) are no longer supported. "
                       "Please upgrade Zuno Halvoren on the other machine where this transaction was created."},
      {"0100000000", "Failed to recognise tx encoding, or to parse transaction. raw: 0100000000..."},
  };
  for (const auto &[text, message] : bad) {
    try {
      tx_from_any(text);
      ADD_FAILURE() << text;
    } catch (const SerializationError &e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A payload kind without class is refused and passes through unchanged.
  try {
    tx_from_any("03000600" + hex.substr(8));
    FAIL();
  } catch (const ZunoTxError &e) {
    EXPECT_STREQ(e.what(), "Unkonwn tx type 6");
  }
}

TEST(Psbt, HardwareSignaturesFindTheirKeys) {
  Multisig m = two_of_three();
  PartialTransaction tx = unsigned_multisig_spend(m);
  std::string sig = tx.sign_txin(0, secret(key_for(m.pubkeys[1])));
  EXPECT_THROW(tx.update_signatures({sig, sig}), HalvorenError);
  tx.update_signatures({sig});
  ASSERT_EQ(tx.inputs()[0].part_sigs.size(), 1u);
  EXPECT_EQ(tx.inputs()[0].part_sigs.begin()->first, m.pubkeys[1]);
  // A signature of an unrelated key is dropped.
  PartialTransaction other = unsigned_multisig_spend(m);
  other.update_signatures({tx.sign_txin(0, secret(99))});
  EXPECT_TRUE(other.inputs()[0].part_sigs.empty());
}

// A wallet that knows one key and its path.
class OneKeyWallet : public TxWalletInfo {
 public:
  Bytes pub = pubkey_of(30);
  Bytes xpub = Bytes(78, 0);
  std::vector<std::pair<Bytes, Bip32Origin>> cosigner_xpubs() const override { return {{xpub, {bfh("0a0b0c0d"), {}}}}; }
  void add_input_info(PartialTxInput &in) const override {
    in.script_type = "p2pkh";
    in.num_sig = 1;
    in.pubkeys = {pub};
    in.bip32_paths[pub] = {bfh("0a0b0c0d"), {0, 7}};
    in.trusted_value = 20000;
  }
  void add_output_info(PartialTxOutput &out) const override { out.is_mine = true; }
};

TEST(Psbt, WalletFillsInputsAndOutputs) {
  OneKeyWallet w;
  auto tx = PartialTransaction::from_io({PartialTxInput(TxOutpoint(Bytes(32, 5), 0))}, {PartialTxOutput(bfh("51"), 1000)});
  EXPECT_EQ(tx.get_fee(), std::nullopt);
  tx.add_info_from_wallet(w, true);
  EXPECT_EQ(tx.get_fee(), 19000);
  EXPECT_EQ(tx.xpubs.size(), 1u);
  EXPECT_TRUE(tx.outputs()[0].is_mine);
  EXPECT_EQ(tx.sign({{bh2u(w.pub), {secret(30), true}}}), 1);
  ASSERT_TRUE(tx.is_complete());
  // A complete transaction is left alone.
  auto before = tx.serialize();
  tx.add_info_from_wallet(w, true);
  EXPECT_EQ(tx.serialize(), before);
  tx.remove_xpubs_and_bip32_paths();
  EXPECT_TRUE(tx.xpubs.empty());
}

// Random damage to valid encodings must end in a SerializationError or a parse, nothing else.
TEST(Psbt, FuzzedInputsFailCleanly) {
  Multisig m = two_of_three();
  PartialTransaction tx = unsigned_multisig_spend(m);
  tx.sign({{bh2u(m.pubkeys[0]), {secret(key_for(m.pubkeys[0])), true}}});
  const std::vector<Bytes> seeds = {tx.serialize_psbt(), bfh(kValidFinalizedP2pkh),
                                    bfh(tx.serialize_to_network(true, true))};
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes data = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % data.size();
      switch (rng() % 4) {
        case 0: data[pos] = static_cast<uint8_t>(rng()); break;
        case 1: data.resize(pos + 1); break;
        case 2: data.insert(data.begin() + static_cast<long>(pos), static_cast<uint8_t>(rng())); break;
        default: data[pos] = 0xff; break;
      }
    }
    try {
      auto t = tx_from_any(data);
      (void)t->num_inputs();
      (void)t->serialize();
    } catch (const SerializationError &) {
    } catch (const UnknownTxinType &) {
    }
  }
  // The text forms: damaged QR (Base43) and Base64 texts.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$*+-./:";
  const std::vector<std::string> texts = {tx.to_qr_data(), tx.serialize()};
  for (int round = 0; round < 400; ++round) {
    std::string text = texts[round % texts.size()];
    size_t pos = rng() % text.size();
    if (round % 3 == 0) text.resize(pos + 1);
    else text[pos] = alphabet[rng() % alphabet.size()];
    try {
      (void)tx_from_any(text)->serialize();
    } catch (const SerializationError &) {
    } catch (const UnknownTxinType &) {
    }
  }
}

}  // namespace
}  // namespace halvoren
