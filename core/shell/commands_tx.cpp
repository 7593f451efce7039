// Commands on transactions that need no wallet: building from a JSON description,
// the JSON form of a transaction, and signing with a private key.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/wif.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/wallet/wallet.h"
#include "core/shell/commands.h"
#include "core/transactions/transaction.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

json::Value parse_json_arg(const json::Value &v) {
  if (v.is_string()) {
    if (auto parsed = json::try_parse(v.as_string())) return *parsed;
  }
  return v;
}

int64_t int_field(const json::Value &obj, std::string_view key) {
  const json::Value *v = obj.find(key);
  if (!v || !v->is_int()) throw UserFacingException("missing or invalid " + std::string(key));
  return v->as_int();
}

// Plain functions do the work; the coroutines stay small.
json::Value serialize_from_json(const CommandArgs &args) {
  const json::Value *arg = args.get("jsontx");
  if (!arg) throw UserFacingException("missing jsontx");
  json::Value desc = parse_json_arg(*arg);
  if (!desc.is_object()) throw UserFacingException("jsontx must be an object");
  if (const json::Value *p = desc.find("extra_payload"); p && p->truthy())
    return json::Object{{"error", "Transactions with extra payload can not be created from serialize command"}};
  Keypairs keypairs;
  std::vector<PartialTxInput> inputs;
  const json::Value *ins = desc.find("inputs");
  const json::Value *outs = desc.find("outputs");
  if (!ins || !ins->is_array() || !outs || !outs->is_array()) throw UserFacingException("inputs and outputs are required");
  for (const auto &txin : ins->as_array()) {
    TxOutpoint prevout;
    if (txin.find("prevout_hash") && txin.find("prevout_n")) {
      const std::string &h = txin.at("prevout_hash").as_string();
      if (!is_hash256_str(h)) throw UserFacingException("invalid prevout_hash");
      prevout = TxOutpoint(bfh(h), static_cast<uint32_t>(int_field(txin, "prevout_n")));
    } else if (const json::Value *o = txin.find("output"); o && o->is_string()) {
      prevout = TxOutpoint::from_str(o->as_string());
    } else {
      throw UserFacingException("missing prevout for txin");
    }
    PartialTxInput in(prevout);
    in.trusted_value = int_field(txin, "value");
    if (const json::Value *seq = txin.find("nsequence"); seq && seq->is_int())
      in.nsequence = static_cast<uint32_t>(seq->as_int());
    if (const json::Value *wif = txin.find("privkey"); wif && wif->is_string()) {
      DeserializedPrivkey key = deserialize_privkey(wif->as_string());
      Bytes pub = ECPrivkey(key.secret).get_public_key_bytes(key.compressed);
      in.script_type = "p2pkh";
      in.num_sig = 1;
      in.pubkeys = {pub};
      in.trusted_address = public_key_to_p2pkh(pub);
      keypairs[bh2u(pub)] = {key.secret, key.compressed};
    }
    inputs.push_back(std::move(in));
  }
  std::vector<PartialTxOutput> outputs;
  for (const auto &txout : outs->as_array()) {
    const json::Value *addr = txout.find("address");
    if (!addr || !addr->is_string()) throw UserFacingException("missing address for txout");
    outputs.push_back(PartialTxOutput::from_address_and_value(addr->as_string(), int_field(txout, "value")));
  }
  uint32_t locktime = 0;
  if (const json::Value *lt = desc.find("lockTime"); lt && lt->is_int()) locktime = static_cast<uint32_t>(lt->as_int());
  PartialTransaction tx = PartialTransaction::from_io(std::move(inputs), std::move(outputs), locktime);
  tx.sign(keypairs);
  return json::Value(tx.serialize());
}

awaitable<json::Value> cmd_serialize(Commands &, CommandArgs &args) { co_return serialize_from_json(args); }

awaitable<json::Value> cmd_deserialize(Commands &, CommandArgs &args) {
  auto tx = tx_from_any(args.text("tx").value_or(""));
  co_return tx->to_json();
}

PartialTransaction partial_tx_arg(const CommandArgs &args) {
  auto any = tx_from_any(args.text("tx").value_or(""));
  auto *ptx = dynamic_cast<PartialTransaction *>(any.get());
  return ptx ? *ptx : PartialTransaction::from_tx(*any);
}

json::Value sign_with_privkey(const CommandArgs &args, const std::string &privkey_text) {
  PartialTransaction tx = partial_tx_arg(args);
  DeserializedPrivkey key = deserialize_privkey(privkey_text);
  Bytes pub = ECPrivkey(key.secret).get_public_key_bytes(key.compressed);
  std::string address = public_key_to_p2pkh(pub);
  // Inputs that carry no script data yet are taken to be P2PKH inputs of this key.
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    PartialTxInput &in = tx.input_mut(i);
    if (in.script_type != "unknown" || in.script_sig) continue;
    auto addr = in.address();
    if (addr && *addr != address) continue;
    in.script_type = "p2pkh";
    in.num_sig = 1;
    in.pubkeys = {pub};
  }
  tx.sign({{bh2u(pub), {key.secret, key.compressed}}});
  return json::Value(tx.serialize());
}

json::Value sign_with_wallet(CommandArgs &args) {
  PartialTransaction tx = partial_tx_arg(args);
  wallet_arg(args).sign_transaction(tx, password_arg(args));
  return json::Value(tx.serialize());
}

awaitable<json::Value> cmd_signtransaction(Commands &, CommandArgs &args) {
  std::optional<std::string> privkey = args.text("privkey");
  if (privkey && !privkey->empty()) co_return sign_with_privkey(args, *privkey);
  co_return sign_with_wallet(args);
}

}  // namespace

void register_tx_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("serialize", "", "Create a transaction from json inputs. Inputs must have a redeemPubkey. Outputs must be a list of {'address':address, 'value':satoshi_amount}.",
                   {"jsontx"}, {}, cmd_serialize));
  add(make_command("deserialize", "", "Deserialize a serialized transaction.", {"tx"}, {}, cmd_deserialize));
  add(make_command("signtransaction", "wp", "Sign a transaction. The wallet keys will be used unless a private key is provided.",
                   {"tx"}, {{"privkey", nullptr}, {"password", nullptr}, {"wallet", nullptr}}, cmd_signtransaction));
}

}  // namespace halvoren
