// Special-transaction payloads: layouts, the three forms, the transaction hooks and the
// payload signatures.
#include <gtest/gtest.h>

#include <random>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/transactions/transaction.h"
#include "platform/bls/bls.hpp"

namespace halvoren {
namespace {

Bytes filled(size_t n, uint8_t b) { return Bytes(n, b); }

// One filled-in payload of every kind.
std::vector<std::unique_ptr<ProTxBase>> sample_payloads() {
  std::vector<std::unique_ptr<ProTxBase>> v;
  auto reg = std::make_unique<ZunoProRegTx>();
  reg->collateralOutpoint = {filled(32, 0x11), 1};
  reg->ipAddress = "1.2.3.4";
  reg->port = 9999;
  reg->KeyIdOwner = filled(20, 0x21);
  reg->PubKeyOperator = filled(48, 0x22);
  reg->KeyIdVoting = filled(20, 0x23);
  reg->operatorReward = 250;
  reg->scriptPayout = bfh("76a914" + std::string(40, '5') + "88ac");
  reg->payloadSig = filled(65, 0);
  v.push_back(std::move(reg));
  auto serv = std::make_unique<ZunoProUpServTx>();
  serv->proTxHash = filled(32, 0x31);
  serv->ipAddress = "2001:db8::1";
  serv->port = 19999;
  serv->scriptOperatorPayout = bfh("51");
  v.push_back(std::move(serv));
  auto upreg = std::make_unique<ZunoProUpRegTx>();
  upreg->proTxHash = filled(32, 0x41);
  upreg->mode = 1;
  upreg->scriptPayout = bfh("a914" + std::string(40, '6') + "87");
  v.push_back(std::move(upreg));
  auto rev = std::make_unique<ZunoProUpRevTx>();
  rev->reason = 3;
  v.push_back(std::move(rev));
  auto cb1 = std::make_unique<ZunoCbTx>();
  cb1->height = 123456;
  v.push_back(std::move(cb1));
  auto cb2 = std::make_unique<ZunoCbTx>();
  cb2->version = 2;
  cb2->merkleRootQuorums = filled(32, 0x51);
  v.push_back(std::move(cb2));
  auto subreg = std::make_unique<ZunoSubTxRegister>();
  subreg->userName = "zuno user \xc3\xa9";
  v.push_back(std::move(subreg));
  v.push_back(std::make_unique<ZunoSubTxTopup>());
  auto reset = std::make_unique<ZunoSubTxResetKey>();
  reset->creditFee = -5;
  v.push_back(std::move(reset));
  auto close = std::make_unique<ZunoSubTxCloseAccount>();
  close->creditFee = 1000;
  v.push_back(std::move(close));
  return v;
}

TEST(SpecialTx, NamesAndTypes) {
  EXPECT_EQ(spec_tx_name(SPEC_PRO_REG_TX), "ProRegTx");
  EXPECT_EQ(spec_tx_name(static_cast<int>(FuzoTxTypes::FUZO_MIXING_TXS)), "Fuzo Mixing Txs ...");
  EXPECT_EQ(spec_tx_name(6), "6");
  EXPECT_EQ(tx_header_to_tx_type(bfh("03000500")), SPEC_CB_TX);
  EXPECT_EQ(tx_header_to_tx_type(bfh("02000500")), 0);
  EXPECT_EQ(tx_header_to_tx_type(bfh("02000000")), 0);
}

TEST(SpecialTx, EveryPayloadRoundTripsInAllForms) {
  for (const auto &p : sample_payloads()) {
    SCOPED_TRACE(p->class_name());
    Bytes raw = p->serialize();
    ExtraPayload back = payload_from_hex_str(p->tx_type(), bh2u(raw));
    ASSERT_NE(back.object(), nullptr);
    EXPECT_EQ(back.object()->serialize(), raw);
    EXPECT_EQ(back.object()->to_dict(), p->to_dict());
    EXPECT_EQ(back.object()->to_text(), p->to_text());
    EXPECT_EQ(p->to_dict().at("version").as_int(), p->serialize()[0]);
    // In a transaction, through the wire and through a PSBT.
    auto tx = PartialTransaction::from_io({PartialTxInput(TxOutpoint(filled(32, 7), 0))},
                                          {PartialTxOutput(bfh("51"), 1000)}, 0u, 2u, p->tx_type(), p->clone());
    // (provider payloads now carry the inputs hash of this transaction)
    const ProTxBase &in_tx = *tx.extra_payload().object();
    Transaction wire(bfh(tx.serialize_to_network(false, false)));
    EXPECT_EQ(wire.tx_type(), p->tx_type());
    EXPECT_EQ(wire.extra_payload().object()->serialize(), in_tx.serialize());
    EXPECT_EQ(wire.to_json().at("extra_payload"), in_tx.to_dict());
    auto psbt = PartialTransaction::from_raw_psbt(tx.serialize_psbt());
    EXPECT_EQ(psbt.extra_payload(), tx.extra_payload());
    // Every truncation is refused.
    for (size_t cut = 0; cut < raw.size(); ++cut)
      EXPECT_THROW(payload_from_hex_str(p->tx_type(), bh2u(Bytes(raw.begin(), raw.begin() + static_cast<long>(cut)))),
                   SerializationError);
  }
}

TEST(SpecialTx, TextForms) {
  auto payloads = sample_payloads();
  auto rep = [](const char *hex2, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += hex2;
    return s;
  };
  EXPECT_EQ(payloads[0]->to_text(),
            "ProRegTx Version: 1\ntype: 0, mode: 0\ncollateral: " + hash_encode(filled(32, 0x11)) +
                ":1\nipAddress: 1.2.3.4, port: 9999\nKeyIdOwner: " + rep("21", 20) + "\nPubKeyOperator: " + rep("22", 48) +
                "\nKeyIdVoting: " + rep("23", 20) + "\noperatorReward: 250\nscriptPayout: 76a914" +
                std::string(40, '5') + "88ac\n");
  EXPECT_EQ(payloads[3]->to_text(), "ProUpRevTx Version: 1\nproTxHash: " + std::string(64, '0') + "\nreason: 3\n");
  EXPECT_EQ(payloads[4]->to_text(), "CbTx Version: 1\nheight: 123456\nmerkleRootMNList: " + std::string(64, '0') + "\n");
  EXPECT_NE(payloads[5]->to_text().find("merkleRootQuorums: " + rep("51", 32)), std::string::npos);
  EXPECT_EQ(payloads[1]->to_text().find("scriptOperatorPayout: 51\n") != std::string::npos, true);
  EXPECT_EQ(ZunoProUpServTx().to_text().find("scriptOperatorPayout"), std::string::npos);
}

TEST(SpecialTx, FieldLayouts) {
  ZunoCbTx cb;
  EXPECT_EQ(cb.serialize().size(), 38u);
  cb.version = 2;
  cb.merkleRootQuorums = filled(32, 1);
  EXPECT_EQ(cb.serialize().size(), 70u);
  EXPECT_FALSE(cb.to_dict().at("merkleRootQuorums").as_string().empty());

  // IPv4 mapped address and big-endian port.
  ZunoProUpServTx serv;
  serv.ipAddress = "1.2.3.4";
  serv.port = 9999;
  std::string hex = bh2u(serv.serialize());
  EXPECT_EQ(hex.substr(4 + 64, 36), "00000000000000000000ffff01020304270f");
  EXPECT_EQ(str_ip(bfh("00000000000000000000ffff01020304")), "1.2.3.4");
  EXPECT_EQ(str_ip(bfh("20010db8000000000000000000000001")), "2001:db8::1");
  EXPECT_EQ(service_to_ip_port("1.2.3.4:9999"), (std::pair<std::string, int>{"1.2.3.4", 9999}));
  EXPECT_EQ(service_to_ip_port("[2001:db8::1]:19999"), (std::pair<std::string, int>{"2001:db8::1", 19999}));
  for (const char *bad : {"1.2.3.4", "1.2.3.4:99999", "[::1]", "2001:db8::1:80", "host:1", "1.2.3.4:x"})
    EXPECT_THROW(service_to_ip_port(bad), SerializationError) << bad;
  EXPECT_EQ((ProTxService{"::1", 5}).to_str(), "[::1]:5");
  EXPECT_EQ((ProTxService{"1.2.3.4", 5}).to_str(), "1.2.3.4:5");

  // Outpoint index -1.
  TxOutPoint none{filled(32, 0), -1};
  EXPECT_TRUE(none.is_null());
  BCDataStream s;
  none.serialize(s);
  EXPECT_EQ(bh2u(s.buffer()).substr(64), "ffffffff");
  EXPECT_EQ(TxOutPoint::read_vds(s).index, -1);
  EXPECT_EQ((TxOutPoint{}).to_dict().at("hash").as_string(), "");

  // Fixed widths are checked, also in the form without signature.
  serv.payloadSig = filled(95, 0);
  EXPECT_THROW(serv.serialize(false), ZunoTxError);
  serv.payloadSig = filled(96, 0);
  EXPECT_EQ(serv.serialize(true).size(), serv.serialize(false).size() + 96);
  ZunoProRegTx reg;
  reg.KeyIdOwner = filled(19, 0);
  EXPECT_THROW(reg.serialize(), ZunoTxError);
  EXPECT_THROW(to_compact_size(-1), ZunoTxError);
}

TEST(SpecialTx, PayloadLengthMustMatchExactly) {
  ZunoSubTxTopup topup;
  Bytes raw = topup.serialize();
  const std::string head = "03000900" "01" + std::string(64, '1') + "00000000" "00" "ffffffff" "01" "0100000000000000" "00" "00000000";
  // Declared one byte longer than the payload: the payload does not consume it all.
  Transaction longer{std::string_view(head + bh2u(var_int_bytes(raw.size() + 1)) + bh2u(raw) + "00")};
  EXPECT_THROW(longer.deserialize(), SerializationError);
  Transaction shorter{std::string_view(head + bh2u(var_int_bytes(raw.size() - 1)) + bh2u(raw))};
  EXPECT_THROW(shorter.deserialize(), SerializationError);
  Transaction exact{std::string_view(head + bh2u(var_int_bytes(raw.size())) + bh2u(raw))};
  EXPECT_NO_THROW(exact.deserialize());
  // Unknown kinds: refused on the wire, kept raw from hex.
  Transaction six{std::string_view("03000600" + head.substr(8) + "0100")};
  EXPECT_THROW(six.deserialize(), ZunoTxError);
  ExtraPayload raw6 = payload_from_hex_str(6, "abcd");
  EXPECT_EQ(raw6.raw(), bfh("abcd"));
  EXPECT_EQ(serialize_extra_payload(6, raw6), bfh("abcd"));
  EXPECT_THROW(serialize_extra_payload(0, raw6), ZunoTxError);
  EXPECT_THROW(serialize_extra_payload(SPEC_CB_TX, ExtraPayload(std::make_unique<ZunoSubTxTopup>())), ZunoTxError);
  EXPECT_TRUE(payload_from_hex_str(0, "").empty());
}

PartialTransaction provider_tx(std::unique_ptr<ProTxBase> payload, std::vector<int64_t> values) {
  std::vector<PartialTxOutput> outs;
  for (size_t i = 0; i < values.size(); ++i) outs.emplace_back(Bytes{0x51, static_cast<uint8_t>(i)}, values[i]);
  uint16_t type = payload->tx_type();
  return PartialTransaction::from_io({PartialTxInput(TxOutpoint(filled(32, 3), 1)), PartialTxInput(TxOutpoint(filled(32, 4), 0))},
                                     outs, 0u, std::nullopt, type, ExtraPayload(std::move(payload)));
}

TEST(SpecialTx, InputDependentFields) {
  auto reg = std::make_unique<ZunoProRegTx>();
  reg->collateralOutpoint = {filled(32, 0), -1};
  auto tx = provider_tx(std::move(reg), {5, 1000 * COIN, 1000 * COIN});
  ZunoProRegTx *p = tx.extra_payload_mut().as<ZunoProRegTx>();
  // Filled in by the sort that fixed the input and output order.
  EXPECT_EQ(p->inputsHash, compute_inputs_hash(tx));
  int64_t expected = 0;
  for (size_t i = 0; i < tx.num_outputs(); ++i)
    if (tx.outputs()[i].value == 1000 * COIN) {
      expected = static_cast<int64_t>(i);
      break;
    }
  EXPECT_EQ(p->collateralOutpoint.index, expected);
  EXPECT_TRUE(p->collateralOutpoint.hash_is_null());
  EXPECT_EQ(p->inputsHash, compute_inputs_hash(tx));
  Bytes h = p->inputsHash;
  // A different input order gives a different hash.
  auto swapped = tx;
  std::vector<PartialTxInput> ins(tx.inputs().rbegin(), tx.inputs().rend());
  swapped.set_io(ins, tx.outputs());
  EXPECT_NE(compute_inputs_hash(swapped), h);

  // Collateral spent by the same transaction is refused.
  ZunoProRegTx external;
  external.collateralOutpoint = {hash_decode(bh2u(filled(32, 4))), 0};
  EXPECT_THROW(external.check_after_tx_prepared(tx), ZunoTxError);
  external.collateralOutpoint.index = 5;
  EXPECT_NO_THROW(external.check_after_tx_prepared(tx));
}

// A wallet with one key for everything and one masternode.
class TestWallet : public PayloadSigningWallet {
 public:
  ECPrivkey key{Bytes(32, 0x33)};
  std::string address = public_key_to_p2pkh(key.get_public_key_bytes(true));
  Bytes bls_secret = Bytes(32, 0x07);
  std::string protx;
  std::vector<std::string> collateral_coin_addresses(const std::string &, uint32_t) const override { return {address}; }
  Bytes sign_message(const std::string &, const Bytes &message, const std::optional<std::string> &) override {
    return key.sign_message(message, true);
  }
  Bytes sign_digest(const std::string &, const Bytes &digest, const std::optional<std::string> &) override {
    return key.sign_digest(digest, true);
  }
  std::optional<std::string> masternode_owner_address(const std::string &h) const override {
    return h == protx ? std::optional<std::string>(address) : std::nullopt;
  }
  std::optional<Bytes> masternode_operator_secret(const std::string &h, const std::optional<std::string> &) const override {
    return h == protx ? std::optional<Bytes>(bls_secret) : std::nullopt;
  }
};

TEST(SpecialTx, PayloadSignatures) {
  TestWallet w;
  // ProRegTx with an external collateral: a message signature over the payload hash.
  ZunoProRegTx reg;
  reg.collateralOutpoint = {filled(32, 0x11), 1};
  reg.payloadSig = filled(65, 0);
  reg.payload_sig_msg_part = "addr|250|owner|voting|";
  auto tx = provider_tx(reg.clone(), {5});
  reg.update_before_sign(tx, w, std::nullopt);
  std::string msg = "addr|250|owner|voting|" + hash_encode(sha256d(reg.serialize(false)));
  EXPECT_TRUE(verify_message_with_address(w.address, reg.payloadSig, to_bytes(msg)));

  // ProUpRegTx: digest signature by the owner key, only for a known masternode.
  ZunoProUpRegTx upreg;
  upreg.proTxHash = filled(32, 0x41);
  upreg.update_before_sign(tx, w, std::nullopt);
  EXPECT_EQ(upreg.payloadSig, filled(65, 0));
  w.protx = hash_encode(upreg.proTxHash);
  upreg.update_before_sign(tx, w, std::nullopt);
  EXPECT_NO_THROW(w.key.verify_digest_for_address(upreg.payloadSig, sha256d(upreg.serialize(false))));

  // ProUpServTx: BLS signature of the payload hash by the operator key.
  ZunoProUpServTx serv;
  serv.proTxHash = upreg.proTxHash;
  serv.update_before_sign(tx, w, std::nullopt);
  auto sk = bls::BlsSecretKey::from_bytes(w.bls_secret);
  ASSERT_TRUE(sk.has_value());
  auto sig = bls::BlsSignature::from_bytes(serv.payloadSig);
  ASSERT_TRUE(sig.has_value());
  Bytes h = sha256d(serv.serialize(false));
  bls::BlsMessage m{};
  std::copy(h.begin(), h.end(), m.begin());
  EXPECT_TRUE(sk->public_key().verify(m, *sig));

  // The payload is signed before the inputs, never after.
  auto tx2 = provider_tx(serv.clone(), {5});
  EXPECT_NO_THROW(tx2.sign_payload(w, std::nullopt));
  tx2.input_mut(0).part_sigs[Bytes(33, 2)] = Bytes(71, 1);
  EXPECT_THROW(tx2.sign_payload(w, std::nullopt), HalvorenError);
}

// Random payload bytes: every kind either parses all of them or fails cleanly.
TEST(SpecialTx, FuzzedPayloads) {
  std::mt19937 rng(99);
  for (const auto &p : sample_payloads()) {
    Bytes seed = p->serialize();
    for (int round = 0; round < 300; ++round) {
      Bytes data = seed;
      size_t pos = rng() % data.size();
      if (round % 2) data[pos] = static_cast<uint8_t>(rng());
      else data.resize(pos);
      try {
        ExtraPayload e = payload_from_hex_str(p->tx_type(), bh2u(data));
        EXPECT_EQ(e.object()->serialize(), data);
      } catch (const SerializationError &) {
      }
    }
  }
}

}  // namespace
}  // namespace halvoren
