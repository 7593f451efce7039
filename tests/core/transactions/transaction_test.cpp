// Wire format, signature hash, signing, size estimates, ordering and text forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/script.h"
#include "core/transactions/transaction.h"

namespace halvoren {
namespace {

// The first coin transfer between two keys (block 170): one P2PK input.
const char *kBlock170Tx =
    "0100000001c997a5e56e104102fa209c6a852dd90660a20b2d9c352423edce25857fcd3704000000004847304402204e45e16932b8af5149"
    "61a1d3a1a25fdf3f4f7732e9d624c6c61548ab5fb8cd410220181522ec8eca07de4860a4acdd12909d831cc56cbbac4622082221a8768d1d"
    "0901ffffffff0200ca9a3b00000000434104ae1a62fe09c5f51b13905f07f06b99a2f7159b2225f374cd378d71302fa28414e7aab37397f5"
    "54a7df5f142c21c1b7303b8a0626f1baded5c72a704f7e6cd84cac00286bee0000000043410411db93e1dcdb8a016b49840f8c53bc1eb68a"
    "382e97b1482ecad7b148a6909a5cb2e0eaddfb84ccf9744464f82e160bfa9b8b64f9d4c03f999b8643f656b412a3ac00000000";
const char *kBlock170Txid = "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16";
const char *kBlock9Pubkey =
    "0411db93e1dcdb8a016b49840f8c53bc1eb68a382e97b1482ecad7b148a6909a5cb2e0eaddfb84ccf9744464f82e160bfa9b8b64f9d4c03f99"
    "9b8643f656b412a3";

Bytes secret(uint8_t i) { return Bytes(32, i); }
Bytes pubkey_of(uint8_t i) { return ECPrivkey(secret(i)).get_public_key_bytes(true); }

TEST(BCDataStream, CompactSizesRoundTripAtEveryBoundary) {
  for (uint64_t n : {0ULL, 252ULL, 253ULL, 0xFFFFULL, 0x10000ULL, 0xFFFFFFFFULL, 0x100000000ULL}) {
    BCDataStream s;
    s.write_compact_size_u(n);
    EXPECT_EQ(s.size(), n < 253 ? 1u : n <= 0xFFFF ? 3u : n <= 0xFFFFFFFF ? 5u : 9u) << n;
    EXPECT_EQ(s.read_compact_size(), n);
    EXPECT_FALSE(s.can_read_more());
  }
  BCDataStream s;
  EXPECT_THROW(s.write_compact_size(-1), SerializationError);
}

TEST(BCDataStream, LengthsAreCheckedBeforeReading) {
  BCDataStream empty;
  try {
    empty.read_uint8();
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "call write(bytes) before trying to deserialize");
  }
  // A length of 2^64-1 with three bytes behind it must fail, not allocate.
  BCDataStream huge(bfh("ffffffffffffffffff010203"));
  EXPECT_THROW(huge.read_varbytes(), SerializationError);
  BCDataStream s(bfh("0401"));
  EXPECT_EQ(s.read_uint8(), 4);
  try {
    s.read_uint16();
    FAIL();
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "attempt to read past end of buffer");
  }
  BCDataStream text(bfh("03616263"));
  EXPECT_EQ(text.read_string(), "abc");
}

TEST(Transaction, ParsesAndReserializesARealTransaction) {
  Transaction tx{std::string_view(kBlock170Tx)};
  EXPECT_FALSE(tx.is_parsed());
  EXPECT_EQ(tx.txid(), kBlock170Txid);
  EXPECT_EQ(tx.num_inputs(), 1u);
  EXPECT_EQ(tx.num_outputs(), 2u);
  EXPECT_EQ(tx.txout(0).value, 10 * COIN);
  EXPECT_EQ(tx.serialize(), kBlock170Tx);
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_TRUE(tx.is_final());
  Transaction copy{std::string_view(kBlock170Tx)};
  copy.set_locktime(1);
  EXPECT_NE(copy.txid(), kBlock170Txid);
  copy.set_locktime(0);
  EXPECT_EQ(copy.txid(), kBlock170Txid);
}

TEST(Transaction, LegacySignatureHashVerifiesARealSignature) {
  Transaction tx{std::string_view(kBlock170Tx)};
  PartialTransaction ptx = PartialTransaction::from_tx(tx);
  PartialTxInput &in = ptx.input_mut(0);
  in.script_type = "p2pk";
  in.pubkeys = {bfh(kBlock9Pubkey)};
  Bytes hash = ptx.preimage_hash(0);
  auto ops = script_GetOp(*tx.txin(0).script_sig);
  ASSERT_EQ(ops.size(), 1u);
  Bytes der(ops[0].data->begin(), ops[0].data->end() - 1);
  EXPECT_EQ(ops[0].data->back(), 1);
  EXPECT_TRUE(verify_signature(bfh(kBlock9Pubkey), sig_string_from_der_sig(der), hash));
  // The preimage ends in the hash type and has the previous script in place of the scriptSig.
  std::string pre = ptx.serialize_preimage(0);
  EXPECT_TRUE(pre.ends_with("01000000"));
  EXPECT_NE(pre.find(std::string("4341") + kBlock9Pubkey + "ac"), std::string::npos);
  in.sighash = 3;
  EXPECT_THROW(ptx.preimage_hash(0), HalvorenError);
}

struct HeaderCase {
  const char *header;
  uint32_t version;
  uint16_t type;
  bool payload;
};

TEST(Transaction, HeaderSplitsVersionAndType) {
  const std::string body =
      "01" + std::string(64, '1') + "00000000" + "00" + "ffffffff" + "01" + "0100000000000000" + "00" + "00000000";
  const HeaderCase cases[] = {
      {"02000100", 65538, 0, false},   // type 1 but version 2: an ordinary transaction
      {"02000500", 327682, 0, false},  // type 5, version 2
      {"03000100", 3, 1, true},
      {"03000000", 3, 0, false},
  };
  for (const auto &c : cases) {
    std::string hex = std::string(c.header) + body;
    if (c.payload) {
      ZunoProRegTx p;
      hex += bh2u(var_int_bytes(p.serialize().size())) + p.to_hex_str();
    }
    Transaction tx{std::string_view(hex)};
    EXPECT_EQ(tx.version(), c.version) << c.header;
    EXPECT_EQ(tx.tx_type(), c.type) << c.header;
    EXPECT_EQ(tx.extra_payload().empty(), !c.payload) << c.header;
    EXPECT_EQ(tx.serialize(), hex);
  }
}

TEST(Transaction, ParseErrorsAreSerializationErrors) {
  const std::string in = "01" + std::string(64, '1') + "00000000" + "00" + "ffffffff";
  auto out = [](const std::string &value_le) { return "01" + value_le + "00"; };
  const int64_t max = max_output_value();
  struct Case {
    std::string hex;
    const char *message;
  } cases[] = {
      {"01000000" "00" + out("0100000000000000") + "00000000", "tx needs to have at least 1 input"},
      {"01000000" + in + "00" + "00000000", "tx needs to have at least 1 output"},
      {"01000000" + in + out(int_to_hex(max + 1, 8)) + "00000000", "invalid output amount (too large)"},
      {"01000000" + in + out(int_to_hex(-1, 8)) + "00000000", "invalid output amount (negative)"},
      {"01000000" + in + out("0100000000000000") + "00000000" + "00", "extra junk at the end"},
      {"01000000" + in + out("0100000000000000") + "000000", "attempt to read past end of buffer"},
      // an input count far above what the bytes could hold
      {"01000000" "fdffff" + in, "attempt to read past end of buffer"},
  };
  for (const auto &c : cases) {
    Transaction tx{std::string_view(c.hex)};
    try {
      tx.deserialize();
      ADD_FAILURE() << c.message;
    } catch (const SerializationError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Transaction ok{std::string_view("01000000" + in + out(int_to_hex(max, 8)) + "00000000")};
  EXPECT_NO_THROW(ok.deserialize());
}

PartialTxInput p2pkh_input(uint8_t key, const std::string &txid_hex, uint32_t idx, int64_t value) {
  PartialTxInput in(TxOutpoint(bfh(txid_hex), idx));
  in.script_type = "p2pkh";
  in.num_sig = 1;
  in.pubkeys = {pubkey_of(key)};
  in.trusted_value = value;
  in.trusted_address = public_key_to_p2pkh(pubkey_of(key));
  return in;
}

PartialTxOutput p2pkh_output(uint8_t key, int64_t value) {
  return PartialTxOutput::from_address_and_value(public_key_to_p2pkh(pubkey_of(key)), value);
}

TEST(Transaction, SizeEstimates) {
  auto tx = PartialTransaction::from_io({p2pkh_input(1, std::string(64, 'a'), 0, 100000)},
                                        {p2pkh_output(2, 50000), p2pkh_output(3, 40000)});
  EXPECT_EQ(tx.estimated_size(), 226);
  EXPECT_EQ(tx.estimated_total_size(), 226);
  EXPECT_EQ(Transaction::estimated_input_weight(tx.inputs()[0]), 4 * 148);
  EXPECT_EQ(Transaction::estimated_output_size(public_key_to_p2pkh(pubkey_of(2))), 34);
  EXPECT_EQ(tx.get_fee(), 10000);
  // Signing with the low-R grind gives at most the 72 bytes the estimate assumed.
  tx.sign({{bh2u(pubkey_of(1)), {secret(1), true}}});
  ASSERT_TRUE(tx.is_complete());
  EXPECT_LE(tx.serialize().size() / 2, 226u);
  EXPECT_GE(tx.serialize().size() / 2, 224u);

  // Unknown kinds are estimated from the address.
  PartialTxInput by_addr(TxOutpoint(bfh(std::string(64, 'b')), 1));
  by_addr.trusted_address = public_key_to_p2pkh(pubkey_of(4));
  EXPECT_EQ(Transaction::estimated_input_weight(by_addr), 4 * 148);
  PartialTxInput p2sh(TxOutpoint(bfh(std::string(64, 'b')), 1));
  p2sh.trusted_address = hash160_to_p2sh(Bytes(20, 7));
  EXPECT_EQ(Transaction::estimated_input_weight(p2sh), 4 * (41 + 23));
  PartialTxInput none(TxOutpoint(bfh(std::string(64, 'b')), 1));
  EXPECT_THROW(Transaction::estimated_input_weight(none), UnknownTxinType);
}

TEST(Transaction, FeeNeedsEveryInputValue) {
  auto in = p2pkh_input(1, std::string(64, 'a'), 0, 100000);
  in.trusted_value.reset();
  auto tx = PartialTransaction::from_io({in}, {p2pkh_output(2, 50000)});
  EXPECT_EQ(tx.get_fee(), std::nullopt);
  EXPECT_THROW(tx.input_value(), MissingTxInputAmount);
}

// BIP 69, first example: 17 inputs and 2 outputs in canonical order.
TEST(Transaction, Bip69PublishedExample) {
  const std::pair<const char *, uint32_t> sorted_inputs[] = {
      {"0e53ec5dfb2cb8a71fec32dc9a634a35b7e24799295ddd5278217822e0b31f57", 0},
      {"26aa6e6d8b9e49bb0630aac301db6757c02e3619feb4ee0eea81eb1672947024", 1},
      {"28e0fdd185542f2c6ea19030b0796051e7772b6026dd5ddccd7a2f93b73e6fc2", 0},
      {"381de9b9ae1a94d9c17f6a08ef9d341a5ce29e2e60c36a52d333ff6203e58d5d", 1},
      {"3b8b2f8efceb60ba78ca8bba206a137f14cb5ea4035e761ee204302d46b98de2", 0},
      {"402b2c02411720bf409eff60d05adad684f135838962823f3614cc657dd7bc0a", 1},
      {"54ffff182965ed0957dba1239c27164ace5a73c9b62a660c74b7b7f15ff61e7a", 1},
      {"643e5f4e66373a57251fb173151e838ccd27d279aca882997e005016bb53d5aa", 0},
      {"6c1d56f31b2de4bfc6aaea28396b333102b1f600da9c6d6149e96ca43f1102b1", 1},
      {"7a1de137cbafb5c70405455c49c5104ca3057a1f1243e6563bb9245c9c88c191", 0},
      {"7d037ceb2ee0dc03e82f17be7935d238b35d1deabf953a892a4507bfbeeb3ba4", 1},
      {"a5e899dddb28776ea9ddac0a502316d53a4a3fca607c72f66c470e0412e34086", 0},
      {"b4112b8f900a7ca0c8b0e7c4dfad35c6be5f6be46b3458974988e1cdb2fa61b8", 0},
      {"bafd65e3c7f3f9fdfdc1ddb026131b278c3be1af90a4a6ffa78c4658f9ec0c85", 0},
      {"de0411a1e97484a2804ff1dbde260ac19de841bebad1880c782941aca883b4e9", 1},
      {"f0a130a84912d03c1d284974f563c5949ac13f8342b8112edff52971599e6a45", 0},
      {"f320832a9d2e2452af63154bc687493484a0e7745ebd3aaf9ca19eb80834ad60", 0},
  };
  std::vector<PartialTxInput> ins;
  for (const auto &[h, n] : sorted_inputs) ins.emplace_back(TxOutpoint(bfh(h), n));
  std::vector<PartialTxOutput> outs = {
      PartialTxOutput(bfh("76a9144a5fba237213a062f6f57978f796390bdcf8d01588ac"), 400057456),
      PartialTxOutput(bfh("76a9145be32612930b8323add2212a4ec03c1562084f8488ac"), 40000000000),
  };
  std::vector<PartialTxInput> shuffled = ins;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
  std::vector<PartialTxOutput> outs_rev(outs.rbegin(), outs.rend());
  auto tx = PartialTransaction::from_io(shuffled, outs_rev);
  for (size_t i = 0; i < ins.size(); ++i) EXPECT_EQ(tx.inputs()[i].prevout, ins[i].prevout) << i;
  EXPECT_EQ(tx.outputs()[0].value, 400057456);
  // Second example: equal values are ordered by script; same txid by index.
  std::vector<PartialTxOutput> same_value = {PartialTxOutput(bfh("76a915"), 5), PartialTxOutput(bfh("76a914"), 5)};
  auto tx2 = PartialTransaction::from_io(
      {PartialTxInput(TxOutpoint(bfh("35288d269cee1941eaebb2ea85e32b42cdb2b04284a56d8b14dcc3f5c65d6055"), 1)),
       PartialTxInput(TxOutpoint(bfh("35288d269cee1941eaebb2ea85e32b42cdb2b04284a56d8b14dcc3f5c65d6055"), 0))},
      same_value);
  EXPECT_EQ(tx2.inputs()[0].prevout.out_idx, 0u);
  EXPECT_EQ(tx2.outputs()[0].scriptpubkey, bfh("76a914"));
}

TEST(Transaction, FromIoWithSpecialTypeForcesVersion3) {
  auto payload = std::make_unique<ZunoSubTxTopup>();
  auto tx = PartialTransaction::from_io({p2pkh_input(1, std::string(64, 'a'), 0, 1000)}, {p2pkh_output(2, 500)}, 7u,
                                        1u, SPEC_SUB_TX_TOPUP, ExtraPayload(std::move(payload)));
  EXPECT_EQ(tx.version(), 3u);
  EXPECT_EQ(tx.locktime(), 7u);
  tx.sign({{bh2u(pubkey_of(1)), {secret(1), true}}});
  std::string hex = tx.serialize();
  EXPECT_EQ(hex.substr(0, 8), "03000900");
  Transaction back{std::string_view(hex)};
  EXPECT_EQ(back.tx_type(), SPEC_SUB_TX_TOPUP);
  ASSERT_NE(back.extra_payload().as<ZunoSubTxTopup>(), nullptr);
  EXPECT_EQ(back.txid(), tx.txid());
  // The payload is part of what the signature commits to.
  auto other = tx;
  other.input_mut(0).remove_signatures();
  std::string before = other.serialize_preimage(0);
  other.extra_payload_mut().as<ZunoSubTxTopup>()->regTxHash[0] = 1;
  EXPECT_NE(other.serialize_preimage(0), before);
}

TEST(Transaction, CachesAreDroppedOnChange) {
  auto tx = PartialTransaction::from_io({p2pkh_input(1, std::string(64, 'a'), 0, 1000)}, {p2pkh_output(2, 500)});
  std::string script2 = bh2u(p2pkh_output(2, 0).scriptpubkey);
  std::string script3 = bh2u(p2pkh_output(3, 0).scriptpubkey);
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey(script2), std::set<size_t>{0});
  tx.add_outputs({p2pkh_output(3, 100)});
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey(script3), std::set<size_t>{0});
  EXPECT_EQ(tx.get_output_idxs_from_scriptpubkey(script2), std::set<size_t>{1});
  EXPECT_EQ(tx.output_value_for_address(public_key_to_p2pkh(pubkey_of(3))), 100);
  EXPECT_THROW(tx.output_value_for_address(public_key_to_p2pkh(pubkey_of(4))), HalvorenError);

  Transaction plain{std::string_view(kBlock170Tx)};
  plain.serialize();
  std::vector<TxOutput> outs = plain.outputs();
  outs[0].value -= 1;
  plain.set_outputs(outs);
  EXPECT_NE(plain.serialize(), kBlock170Tx);
  EXPECT_NE(plain.txid(), kBlock170Txid);
  EXPECT_EQ(plain.get_input_idx_that_spent_prevout(plain.txin(0).prevout), 0u);
}

TEST(Transaction, OutputForms) {
  std::string addr = public_key_to_p2pkh(pubkey_of(2));
  TxOutput o = TxOutput::from_address_and_value(addr, 5);
  EXPECT_EQ(o.address(), addr);
  EXPECT_EQ(o.to_legacy_tuple(), (json::Value(json::Array{TYPE_ADDRESS, addr, 5})));
  EXPECT_EQ(TxOutput::from_legacy_tuple(TYPE_SCRIPT, "6a00", 0).display_text(), "SCRIPT 6a00");
  EXPECT_THROW(TxOutput::from_legacy_tuple(1, "00", 0), SerializationError);
  EXPECT_EQ(TxOutput::from_network_bytes(o.serialize_to_network()), o);
  Bytes junk = o.serialize_to_network();
  junk.push_back(0);
  EXPECT_THROW(TxOutput::from_network_bytes(junk), SerializationError);
  EXPECT_EQ(TxOutpoint::from_str(std::string(64, 'a') + ":7").out_idx, 7u);
  for (const char *bad : {"", "aa:1", ":1", "x", "zz"}) EXPECT_THROW(TxOutpoint::from_str(bad), SerializationError);
}

TEST(Transaction, JsonForm) {
  auto tx = PartialTransaction::from_io({p2pkh_input(1, std::string(64, 'a'), 0, 1000)}, {p2pkh_output(2, 500)});
  json::Value j = tx.to_json();
  EXPECT_EQ(j.at("version").as_int(), 2);
  EXPECT_EQ(j.at("tx_type").as_int(), 0);
  EXPECT_EQ(j.at("inputs").at(size_t{0}).at("value_sats").as_int(), 1000);
  EXPECT_EQ(j.at("inputs").at(size_t{0}).at("prevout_n").as_int(), 0);
  EXPECT_EQ(j.at("outputs").at(size_t{0}).at("address").as_string(), public_key_to_p2pkh(pubkey_of(2)));
  EXPECT_TRUE(j.contains("xpubs"));
}

}  // namespace
}  // namespace halvoren
