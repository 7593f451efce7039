// Commands that read the wallet's history, balance and contacts.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <ctime>

#include "core/shell/command.h"
#include "core/shell/command_contacts.h"
#include "core/wallet/contacts.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/console.h"
#include "core/shell/daemon.h"
#include "core/shell/shell_services.h"
#include "core/shell/network_config_adapter.h"
#include "core/foundations/units.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_fiat.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// The local calendar year of a time in seconds.
int local_year(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts.tm_year + 1900;
}

// The inputs and outputs of a stored transaction, for --show_addresses.
void add_addresses(const Abstract_Wallet &wallet, json::Value &record) {
  const json::Value *txid = record.find("txid");
  if (!txid || !txid->is_string()) return;
  std::shared_ptr<const Transaction> tx = wallet.db().get_transaction(txid->as_string());
  if (!tx) return;
  json::Array inputs, outputs;
  for (const TxInput &in : tx->inputs()) {
    json::Object item;
    item.set("prevout_hash", bh2u(in.prevout.txid));
    item.set("prevout_n", static_cast<int64_t>(in.prevout.out_idx));
    inputs.push_back(std::move(item));
  }
  for (const TxOutput &out : tx->outputs()) {
    json::Object item;
    item.set("address", out.display_text());
    item.set("value", format_coin(out.value));
    outputs.push_back(std::move(item));
  }
  record["inputs"] = std::move(inputs);
  record["outputs"] = std::move(outputs);
}

// One history record: where the transaction stands, its label, and its value, running
// balance and fee in ZUNO.
json::Value history_record(const Abstract_Wallet &wallet, const HistoryItem &item) {
  const TxMinedInfo &mined = item.tx_mined_status;
  json::Object record;
  record.set("txid", item.txid);
  record.set("height", mined.height);
  record.set("confirmations", mined.conf);
  record.set("timestamp", mined.timestamp ? json::Value(*mined.timestamp) : json::Value());
  record.set("date", mined.timestamp ? json::Value(format_time(mined.timestamp)) : json::Value());
  record.set("incoming", item.delta > 0);
  record.set("label", wallet.get_label_for_txid(item.txid));
  record.set("value", format_coin(item.delta));
  record.set("balance", format_coin(item.balance));
  record.set("fee", item.fee ? json::Value(format_coin(*item.fee)) : json::Value());
  record.set("tx_type", item.tx_type);
  record.set("islock", item.islock ? json::Value(*item.islock) : json::Value());
  return json::Value(std::move(record));
}

// Local midnight of the first of January of `year`.
int64_t local_new_year(int64_t year) {
  std::tm parts{};
  parts.tm_year = static_cast<int>(year) - 1900;
  parts.tm_mday = 1;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&parts));
}

// The history of the year (all of it without one), oldest first, and a summary of the
// period: balances at its start and end, and the sums received and sent. With `fx`,
// fiat values at the prices of the transactions' days.
json::Value detailed_history(const Abstract_Wallet &wallet, std::optional<int64_t> year, bool show_addresses,
                             const FiatRates *fx = nullptr) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::optional<HistoryFiat> fiat;
  if (fx) fiat.emplace(wallet, *fx);
  json::Array records;
  int64_t incoming = 0, outgoing = 0;
  std::optional<int64_t> start_balance;
  int64_t end_balance = 0;
  for (const HistoryItem &item : wallet.get_history(std::nullopt, &wallet.config())) {
    // A transaction without a block time is a recent one.
    if (year && local_year(item.tx_mined_status.timestamp.value_or(now)) != *year) continue;
    json::Value record = history_record(wallet, item);
    if (show_addresses) add_addresses(wallet, record);
    if (fiat) fiat->add_fields(record.as_object(), item.txid, item.delta, item.fee);
    records.push_back(std::move(record));
    (item.delta > 0 ? incoming : outgoing) += item.delta > 0 ? item.delta : -item.delta;
    if (!start_balance) start_balance = item.balance - item.delta;
    end_balance = item.balance;
  }
  json::Object summary;
  if (start_balance) {
    if (year) {
      summary.set("start_date", std::to_string(*year) + "-01-01");
      summary.set("end_date", std::to_string(*year + 1) + "-01-01");
    }
    summary.set("start_balance", format_coin(*start_balance));
    summary.set("end_balance", format_coin(end_balance));
    summary.set("incoming", format_coin(incoming));
    summary.set("outgoing", format_coin(outgoing));
    if (fiat)
      fiat->add_summary(summary, *start_balance, end_balance,
                        year ? std::optional<int64_t>(local_new_year(*year)) : std::nullopt,
                        year ? std::optional<int64_t>(local_new_year(*year + 1)) : std::nullopt);
  }
  json::Object out;
  out.set("transactions", std::move(records));
  out.set("summary", std::move(summary));
  return json_normalize(json::Value(std::move(out)));
}

// Fiat values come from the daemon's exchange-rate service, which keeps the current
// price; without a daemon from a fresh service, which knows the cached daily prices.
awaitable<json::Value> cmd_history(Commands &c, CommandArgs &args) {
  const Abstract_Wallet &wallet = wallet_arg(args);
  const std::optional<int64_t> year = int_arg(args, "year");
  const bool show_addresses = flag_arg(args, "show_addresses");
  if (!flag_arg(args, "show_fiat")) co_return detailed_history(wallet, year, show_addresses);
  NetworkConfigAdapter config(c.config());
  std::unique_ptr<FiatService> fresh;
  FiatService *fx = c.daemon() ? c.daemon()->fx() : nullptr;
  if (!fx) {
    FiatServiceSetup setup;
    setup.config = &config;
    fresh = make_fiat_service(std::move(setup));
    fx = fresh.get();
  }
  if (!fx) throw CommandError("This program has no exchange rate service.");
  if (!fx->is_enabled() || !fx->show_history())
    throw CommandError("Fiat values are off: set use_exchange_rate and history_rates, with a currency of which the "
                       "price service keeps a history.");
  co_return detailed_history(wallet, year, show_addresses, fx);
}

awaitable<json::Value> cmd_getbalance(Commands &, CommandArgs &args) {
  Balance balance = wallet_arg(args).get_balance();
  json::Object out;
  out.set("confirmed", format_coin(balance.confirmed));
  if (balance.unconfirmed) out.set("unconfirmed", format_coin(balance.unconfirmed));
  if (balance.unmatured) out.set("unmatured", format_coin(balance.unmatured));
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_listcontacts(Commands &, CommandArgs &args) {
  co_return json::Value(Contacts(wallet_arg(args)).entries());
}

awaitable<json::Value> cmd_getalias(Commands &c, CommandArgs &args) {
  const std::string key = text_arg(args, "key");
  json::Object resolved = co_await resolve_contact(c, wallet_arg(args), key);
  co_return json::Value(std::move(resolved));
}

awaitable<json::Value> cmd_importcontacts(Commands &, CommandArgs &args) {
  Contacts contacts(wallet_arg(args));
  try {
    co_return json::Value(static_cast<int64_t>(contacts.import_file(text_arg(args, "path"))));
  } catch (const HalvorenError &e) {
    throw CommandError(e.what());
  }
}

awaitable<json::Value> cmd_exportcontacts(Commands &, CommandArgs &args) {
  try {
    Contacts(wallet_arg(args)).export_file(text_arg(args, "path"));
  } catch (const HalvorenError &e) {
    throw CommandError(e.what());
  }
  co_return json::Value(true);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

awaitable<json::Value> cmd_searchcontacts(Commands &, CommandArgs &args) {
  std::string query = lower(text_arg(args, "query"));
  json::Object found;
  const Contacts contacts(wallet_arg(args));
  for (const auto &[key, value] : contacts.entries())
    if (lower(key).find(query) != std::string::npos) found.set(key, value);
  co_return json::Value(std::move(found));
}

}  // namespace

void register_history_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  const std::vector<std::pair<std::string, json::Value>> wallet_only = {{"wallet", nullptr}};
  add(make_command("history", "w", "Wallet history. Returns the transaction history of your wallet.", {},
                   {{"year", nullptr}, {"show_addresses", false}, {"show_fiat", false}, {"wallet", nullptr}},
                   cmd_history));
  add(make_command("getbalance", "w",
                   "Return the balance of your wallet. Unconfirmed and unmatured amounts are shown when not zero.", {},
                   wallet_only, cmd_getbalance));
  add(make_command("listcontacts", "w", "Show your list of contacts.", {}, wallet_only, cmd_listcontacts));
  add(make_command("getalias", "w", "Retrieve alias. Lookup in your list of contacts, and for an OpenID alias.",
                   {"key"}, wallet_only, cmd_getalias));
  add(make_command("importcontacts", "w",
                   "Import contacts from a JSON file (the map, or an object holding it under \"contacts\"). Returns "
                   "how many were taken.",
                   {"path"}, wallet_only, cmd_importcontacts));
  add(make_command("exportcontacts", "w", "Export your contacts to a JSON file.", {"path"}, wallet_only,
                   cmd_exportcontacts));
  add(make_command("searchcontacts", "w", "Search through contacts, return matching entries.", {"query"},
                   wallet_only, cmd_searchcontacts));
}

}  // namespace halvoren
