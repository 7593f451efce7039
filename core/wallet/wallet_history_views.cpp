// Views of the history for the user: on-chain records, the full and the detailed
// history, the status of a transaction, the balance at a time, the frozen balance.
#include <algorithm>
#include <ctime>
#include <limits>

#include "core/transactions/tx_payloads.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_fiat.h"

namespace halvoren {

namespace {

constexpr int64_t kNoTimestamp = 999999999999;
// Indexed by the status code of get_tx_status for codes 0 to 3; codes 4 and above are shown as a
// date instead.
const char *const TX_STATUS[] = {"Unconfirmed", "Unconfirmed parent", "Not Verified", "Local"};

// Renders seconds since the epoch in the local time zone to the minute, through POSIX localtime_r.
std::string format_time(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// Maps an absent optional to JSON null; opt_int below reads it back, turning null into nullopt.
json::Value opt(const std::optional<int64_t> &v) { return v ? json::Value(*v) : json::Value(); }
std::optional<int64_t> opt_int(const json::Value &v) { return v.is_null() ? std::nullopt : std::optional(v.as_int()); }

}  // namespace

// Builds one JSON record per get_history item, in get_history's order, carrying the raw chain
// figures (delta, balance, height, confirmations) together with the label and the grouping data.
json::Array Abstract_Wallet::get_onchain_history(const std::optional<std::vector<std::string>> &domain,
                                                 bool group_fuzo) const {
  json::Array out;
  int64_t monotonic = 0;
  for (const HistoryItem &item : get_history(domain, config_.get(), group_fuzo)) {
    const TxMinedInfo &info = item.tx_mined_status;
    // A block timestamp wins; an instant-lock time stands in for it only when the block time is
    // absent.
    std::optional<int64_t> time = info.timestamp ? info.timestamp : item.islock;
    // Running maximum over the list, so monotonic_timestamp never goes down even where block times
    // do, e.g. times 100, 90, none give 100, 100, kNoTimestamp.
    monotonic = std::max(monotonic, time.value_or(kNoTimestamp));
    json::Object r;
    r.set("txid", item.txid);
    r.set("fee_sat", opt(item.fee));
    r.set("height", info.height);
    r.set("confirmations", info.conf);
    r.set("timestamp", opt(info.timestamp));
    r.set("monotonic_timestamp", monotonic);
    // Only a strictly positive delta counts as incoming; a zero delta is reported as outgoing.
    r.set("incoming", item.delta > 0);
    r.set("bc_value", item.delta);
    r.set("bc_balance", item.balance);
    r.set("date", time ? json::Value(format_time(*time)) : json::Value());
    r.set("label", get_label_for_txid(item.txid));
    r.set("txpos_in_block", opt(info.txpos));
    r.set("islock", opt(item.islock));
    r.set("tx_type", item.tx_type);
    r.set("group_txid", item.group_txid ? json::Value(*item.group_txid) : json::Value());
    json::Value group;
    if (item.group_data) {
      json::Array txids;
      for (const auto &t : item.group_data->txids) txids.push_back(t);
      // A grouped record carries [delta, balance, txids]; any other record carries an empty list,
      // never null.
      group = json::Array{item.group_data->delta, item.group_data->balance, txids};
    } else {
      group = json::Array();
    }
    r.set("group_data", group);
    out.push_back(std::move(r));
  }
  return out;
}

// Post-processes the on-chain records: the timestamp falls back to the islock, the type code is
// optionally replaced by its name, the records are stably sorted, and the running balance is
// recomputed; the result is keyed by txid with optional fiat fields.
json::Object Abstract_Wallet::get_full_history(const std::optional<std::vector<std::string>> &onchain_domain,
                                               bool group_fuzo, const FiatRates *fx) const {
  std::optional<HistoryFiat> fiat;
  if (fx) fiat.emplace(*this, *fx);
  // Without a configuration the type names are always shown; with one, an unset flag defaults to
  // whether the mixing manager supports mixing.
  const bool show_types = !config_ || config_->show_zep2_tx_type().value_or(!mixing_manager().unsupported());
  std::vector<json::Object> records;
  for (json::Value &v : get_onchain_history(onchain_domain, group_fuzo)) {
    json::Object r = std::move(v.as_object());
    // The islock may itself be null, so the timestamp can stay null.
    if (r.at("timestamp").is_null()) r.set("timestamp", r.at("islock"));
    if (show_types) r.set("tx_type", spec_tx_name(static_cast<int>(r.at("tx_type").as_int())));
    records.push_back(std::move(r));
  }
  // Records without any time go last; the sort is stable, so ties keep the chain order.
  const auto sort_key = [](const json::Object &r) {
    // Records from get_onchain_history always carry an integer monotonic_timestamp, so for them
    // the first key decides and the later fallbacks are not reached.
    for (const char *key : {"monotonic_timestamp", "timestamp"})
      if (const json::Value &t = r.at(key); !t.is_null()) return t.as_int();
    return std::numeric_limits<int64_t>::max();
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const json::Object &a, const json::Object &b) { return sort_key(a) < sort_key(b); });
  json::Object out;
  int64_t balance = 0;
  // Balance restarts at zero and sums bc_value in sorted order, e.g. values +500 then -200 give
  // balances 500 and 300, independent of bc_balance.
  for (json::Object &r : records) {
    const int64_t value = r.at("bc_value").as_int();
    balance += value;
    r.set("value", value);
    r.set("balance", balance);
    const std::string txid = r.at("txid").as_string();
    if (fiat) fiat->add_fields(r, txid, value, opt_int(r.at("fee_sat")));
    out.set(txid, std::move(r));
  }
  return out;
}

// Filters the full history to the half-open window [from_timestamp, to_timestamp), adds the fee,
// optional input and output lists and fiat fields, and sums incoming and outgoing amounts into a
// summary.
json::Object Abstract_Wallet::get_detailed_history(std::optional<int64_t> from_timestamp,
                                                   std::optional<int64_t> to_timestamp, bool show_addresses,
                                                   bool group_fuzo, const FiatRates *fx) const {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::optional<HistoryFiat> fiat;
  if (fx) fiat.emplace(*this, *fx);
  json::Array transactions;
  int64_t incoming = 0, outgoing = 0;
  for (auto &[txid, v] : get_full_history({}, group_fuzo)) {
    json::Object &r = v.as_object();
    const json::Value &t = r.at("timestamp");
    // An undated record counts as happening now, so it is only kept when the current time falls
    // inside the window.
    const int64_t time = t.is_null() ? now : t.as_int();
    if (from_timestamp && time < *from_timestamp) continue;
    if (to_timestamp && time >= *to_timestamp) continue;
    r.set("fee", r.at("fee_sat"));
    if (show_addresses) {
      auto tx = db().get_transaction(txid);
      json::Array inputs, outputs;
      // A transaction missing from the database still gets the two keys, as empty lists.
      if (tx) {
        for (size_t i = 0; i < tx->num_inputs(); ++i) inputs.push_back(tx->txin(i).to_json());
        for (size_t i = 0; i < tx->num_outputs(); ++i)
          outputs.push_back(json::Object{{"address", tx->txout(i).display_text()}, {"value", tx->txout(i).value}});
      }
      r.set("inputs", std::move(inputs));
      r.set("outputs", std::move(outputs));
    }
    const int64_t value = r.at("value").as_int();
    // Outgoing holds the magnitude of negative values, e.g. a value of -300 adds 300; a zero value
    // adds to neither total.
    if (value > 0) incoming += value;
    else outgoing -= value;
    if (fiat) fiat->add_fields(r, txid, value, opt_int(r.at("fee_sat")));
    transactions.push_back(std::move(r));
  }
  json::Object summary;
  // With no transaction in the window the summary stays an empty object.
  if (!transactions.empty()) {
    const json::Object &first = transactions.front().as_object();
    // Dates are filled in, and the bounds are passed to the fiat summary, only when both ends of
    // the window are given.
    const bool bounded = from_timestamp && to_timestamp;
    summary.set("start_date", bounded ? json::Value(format_time(*from_timestamp)) : json::Value());
    summary.set("end_date", bounded ? json::Value(format_time(*to_timestamp)) : json::Value());
    // Balance before the first kept transaction, e.g. a balance of 1500 after a value of 500 gives
    // 1000.
    const int64_t start_balance = first.at("balance").as_int() - first.at("value").as_int();
    const int64_t end_balance = transactions.back().at("balance").as_int();
    summary.set("start_balance", start_balance);
    summary.set("end_balance", end_balance);
    summary.set("incoming", incoming);
    summary.set("outgoing", outgoing);
    if (fiat)
      fiat->add_summary(summary, start_balance, end_balance, bounded ? from_timestamp : std::nullopt,
                        bounded ? to_timestamp : std::nullopt);
  }
  return json::Object{{"transactions", std::move(transactions)}, {"summary", std::move(summary)}};
}

// Returns a status code and its display text: 0 to 3 for the unconfirmed states named in
// TX_STATUS, 4 to 8 for 1 to 5 confirmations, 9 for an instant-locked transaction with fewer than
// 6 confirmations, and 10 for 6 or more.
std::pair<int, std::string> Abstract_Wallet::get_tx_status(const std::string &txid, const TxMinedInfo &info,
                                                           std::optional<int64_t> islock) const {
  const std::optional<int64_t> time = info.timestamp ? info.timestamp : islock;
  std::vector<std::string> extra;
  int status = 0;
  if (info.conf == 0) {
    auto tx = db().get_transaction(txid);
    // An unconfirmed transaction missing from the database reports status 2 with the text
    // "unknown".
    if (!tx) return {2, "unknown"};
    // Of the two unconfirmed heights, height 0 gives status 0 and the other gives 1, unless an
    // islock lifts either to 9; any other height gives 2.
    if (info.height == TX_HEIGHT_LOCAL) status = 3;
    else if (info.height == TX_HEIGHT_UNCONF_PARENT || info.height == TX_HEIGHT_UNCONFIRMED) status = islock ? 9 : (info.height == 0 ? 0 : 1);
    else status = 2;
    if (auto fee = get_tx_fee(txid)) {
      const int64_t size = tx->estimated_size();
      if (size > 0) {
        // Fee rate in mivs per kB rounded half up: fee 226 on size 225 gives (226000 + 112) / 225
        // = 1004.
        extra.push_back(std::to_string((*fee * 1000 + size / 2) / size) + " mivs/kB");
        // Mempool depth is only looked up for status 0 or 1 and only while a network is attached;
        // the byte depth is shown in MB.
        if (status <= 1 && network())
          if (auto depth = network()->fee_to_depth(static_cast<double>(*fee) / static_cast<double>(size))) {
            char mb[32];
            std::snprintf(mb, sizeof mb, "%.2f MB", static_cast<double>(*depth) / 1e6);
            extra.push_back(mb);
          }
      }
    }
  } else if (info.conf >= 6) {
    status = 10;
  } else {
    // One to five confirmations map to 4 to 8, e.g. 2 confirmations give 5.
    status = islock ? 9 : 3 + info.conf;
  }
  // A status of 4 or more without any time, such as 9 with no timestamp, shows "unknown".
  std::string text = status < 4 ? TX_STATUS[status] : (time ? format_time(*time) : "unknown");
  // An instant-locked transaction never shows the fee and depth suffix, which otherwise reads like
  // "1004 mivs/kB, 0.35 MB".
  if (!islock && !extra.empty()) {
    text += " [";
    for (size_t i = 0; i < extra.size(); ++i) text += (i ? ", " : "") + extra[i];
    text += "]";
  }
  return {status, text};
}

// Walks the history in order and returns the balance just before the first item whose time is
// missing or later than timestamp; an item at exactly timestamp counts as included, and an empty
// history gives 0.
int64_t Abstract_Wallet::balance_at_timestamp(const std::optional<std::vector<std::string>> &domain,
                                              int64_t timestamp) const {
  auto history = get_history(domain, config_.get());
  int64_t balance = 0;
  for (const HistoryItem &item : history) {
    const auto time = item.tx_mined_status.timestamp ? item.tx_mined_status.timestamp : item.islock;
    if (!time || *time > timestamp) return item.balance - item.delta;
    balance = item.balance;
  }
  return balance;
}

// With no individually frozen coins this is simply the balance of the frozen addresses.
Balance Abstract_Wallet::get_frozen_balance() const {
  const std::set<std::string> coins = frozen_coins();
  if (coins.empty()) return get_balance(frozen_addresses());
  BalanceQuery without;
  for (const auto &a : frozen_addresses()) without.excluded_addresses.insert(a);
  without.excluded_coins = coins;
  Balance full = get_balance(), rest = get_balance(without);
  // Otherwise the frozen part is the full balance minus the balance without frozen addresses and
  // coins, component by component, so it covers both frozen addresses and frozen coins.
  return {full.confirmed - rest.confirmed, full.unconfirmed - rest.unconfirmed, full.unmatured - rest.unmatured};
}

}  // namespace halvoren
