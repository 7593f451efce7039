// Commands that build payments with the wallet's coins, and that add, remove and list
// the wallet's transactions and coins.
#include <boost/asio/awaitable.hpp>

#include <set>
#include <sstream>

#include "core/foundations/address.h"
#include "core/foundations/quoted.h"
#include "core/shell/command.h"
#include "core/shell/command_contacts.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/payment_destination.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// "a,b,c" -> its non-empty parts; nothing for an absent option.
std::optional<std::vector<std::string>> comma_list(const CommandArgs &args, std::string_view name) {
  std::optional<std::string> text = args.text(name);
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::stringstream in(*text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::optional<int64_t> feerate_arg(const CommandArgs &args) {
  const json::Value *rate = args.get("feerate");
  if (!rate || rate->is_null()) return std::nullopt;
  std::optional<Decimal> d = rate->is_number() ? std::optional<Decimal>(rate->as_decimal())
                                               : Decimal::parse(args.text("feerate").value_or(""));
  if (!d || !d->is_finite() || *d < Decimal(0)) throw CommandError("Invalid feerate: " + repr(rate));
  return d->to_int64();
}

// Builds, signs unless --unsigned, and with --addtransaction keeps the payment.
awaitable<json::Value> pay(Commands &c, CommandArgs &args, const PaymentOutputs &outputs) {
  Abstract_Wallet &wallet = wallet_arg(args);
  const bool nocheck = flag_arg(args, "nocheck");
  std::optional<std::vector<std::string>> domain_addr = comma_list(args, "from_addr");
  if (domain_addr)
    for (std::string &address : *domain_addr) address = co_await resolve_destination(c, wallet, address, nocheck);
  std::optional<std::vector<std::string>> change_addr;
  if (std::optional<std::string> change = args.text("change_addr"))
  {
    std::string address = co_await resolve_destination(c, wallet, *change, nocheck);
    change_addr.emplace(1, std::move(address));
  }
  std::optional<int64_t> locktime = int_arg(args, "locktime");
  if (locktime && (*locktime < 0 || *locktime > 0xFFFFFFFFLL)) throw CommandError("Invalid locktime");
  PartialTransaction tx = wallet.create_transaction(
      outputs, fee_arg(args), feerate_arg(args), change_addr, domain_addr, comma_list(args, "from_coins"),
      flag_arg(args, "unsigned"), password_arg(args),
      locktime ? std::optional<uint32_t>(static_cast<uint32_t>(*locktime)) : std::nullopt);
  if (flag_arg(args, "addtransaction")) {
    if (!wallet.add_transaction(std::make_shared<PartialTransaction>(tx)))
      throw CommandError("Transaction could not be added to the wallet");
    wallet.save_db();
  }
  co_return json::Value(tx.serialize());
}

awaitable<json::Value> cmd_payto(Commands &c, CommandArgs &args) {
  const json::Value *amount_arg = args.get("amount");
  // Named first: g++ 12 mishandles temporaries inside co_await expressions.
  json::Value amount = amount_arg ? *amount_arg : json::Value();
  std::string destination = text_arg(args, "destination");
  const bool nocheck = flag_arg(args, "nocheck");
  const PaymentOutputs outputs = co_await destination_outputs(c, wallet_arg(args), destination, amount, nocheck);
  co_return co_await pay(c, args, outputs);
}

awaitable<json::Value> cmd_paytomany(Commands &c, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  const json::Value *list = args.get("outputs");
  if (!list || !list->is_array()) throw CommandError("outputs must be a list of [address, amount] instead of " + repr(list));
  PaymentOutputs outputs;
  for (const json::Value &pair : list->as_array()) {
    if (!pair.is_array() || pair.size() != 2 || !pair.at(size_t{0}).is_string())
      throw CommandError("outputs must be a list of [address, amount] instead of " + repr(list));
    std::string destination = pair.at(size_t{0}).as_string();
    json::Value amount = pair.at(size_t{1});
    const bool nocheck = flag_arg(args, "nocheck");
    PaymentOutputs paying = co_await destination_outputs(c, wallet, destination, amount, nocheck);
    outputs.insert(outputs.end(), paying.begin(), paying.end());
  }
  co_return co_await pay(c, args, outputs);
}

awaitable<json::Value> cmd_addtransaction(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::shared_ptr<const Transaction> tx = tx_from_any(text_arg(args, "tx"));
  if (!wallet.add_transaction(tx)) co_return json::Value(false);
  wallet.save_db();
  std::optional<std::string> txid = tx->txid();
  co_return txid ? json::Value(*txid) : json::Value();
}

awaitable<json::Value> cmd_removelocaltx(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::string txid = text_arg(args, "txid");
  check_txid(txid);
  if (!wallet.db().get_transaction(txid)) throw CommandError("Transaction not in wallet.");
  int height = wallet.get_tx_height(txid).height;
  if (height != TX_HEIGHT_LOCAL)
    throw CommandError("Only local transactions can be removed. This tx has height: " + std::to_string(height) +
                       " != " + std::to_string(TX_HEIGHT_LOCAL));
  // What spends its outputs goes with it.
  std::set<std::string> doomed = wallet.get_depending_transactions(txid);
  doomed.insert(txid);
  for (const std::string &id : doomed) wallet.remove_transaction(id);
  wallet.save_db();
  co_return json::Value();
}

awaitable<json::Value> cmd_listunspent(Commands &, CommandArgs &args) {
  json::Array coins;
  for (const PartialTxInput &coin : wallet_arg(args).get_utxos()) {
    json::Value item = coin.to_json();
    if (item.is_object()) item.as_object().erase("value_sats");
    item["value"] = format_coin(coin.value().value_or(0));
    coins.push_back(std::move(item));
  }
  co_return json::Value(std::move(coins));
}

awaitable<json::Value> cmd_get_tx_status(Commands &c, CommandArgs &args) {
  const std::string txid = text_arg(args, "txid");
  check_txid(txid);
  if (!c.network()) refuse_offline();
  Abstract_Wallet &wallet = wallet_arg(args);
  if (!wallet.db().get_transaction(txid)) throw CommandError("Transaction not in wallet.");
  json::Object status{{"confirmations", static_cast<int64_t>(wallet.get_tx_height(txid).conf)}};
  if (wallet.db().get_islock(txid)) status.set("blinklock_locked", true);
  co_return json::Value(std::move(status));
}

}  // namespace

void register_payment_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  const std::vector<std::pair<std::string, json::Value>> pay_options = {
      {"fee", nullptr},      {"feerate", nullptr},     {"from_addr", nullptr},      {"from_coins", nullptr},
      {"change_addr", nullptr}, {"nocheck", false},    {"unsigned", false},         {"password", nullptr},
      {"locktime", nullptr}, {"addtransaction", false}, {"wallet", nullptr}};
  add(make_command("payto", "wp",
                   "Create a transaction. The amount is in ZUNO; '!' sends everything. The transaction is signed "
                   "unless --unsigned, and not broadcast.",
                   {"destination", "amount"}, pay_options, cmd_payto));
  add(make_command("paytomany", "wp",
                   "Create a multi-output transaction. The outputs are a JSON list of [destination, amount] pairs.",
                   {"outputs"}, pay_options, cmd_paytomany));
  add(make_command("addtransaction", "w",
                   "Add a transaction to the wallet history. Returns its txid, or false when the wallet refused it.",
                   {"tx"}, {{"wallet", nullptr}}, cmd_addtransaction));
  add(make_command("removelocaltx", "w",
                   "Remove a 'local' transaction from the wallet, and its dependent transactions.", {"txid"},
                   {{"wallet", nullptr}}, cmd_removelocaltx));
  add(make_command("listunspent", "w",
                   "List unspent outputs. Returns the list of unspent transaction outputs in your wallet.", {},
                   {{"wallet", nullptr}}, cmd_listunspent));
  add(make_command("get_tx_status", "wn", "Returns some information regarding the tx. For now, only confirmations.",
                   {"txid"}, {{"wallet", nullptr}}, cmd_get_tx_status));
}

}  // namespace halvoren
