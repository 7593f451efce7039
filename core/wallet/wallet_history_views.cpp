// Views of the history for the user: on-chain records, the status of a transaction, the
// balance at a time, the frozen balance.
#include <ctime>

#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

constexpr int64_t kNoTimestamp = 999999999999;
const char *const TX_STATUS[] = {"Unconfirmed", "Unconfirmed parent", "Not Verified", "Local"};

std::string format_time(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

json::Value opt(const std::optional<int64_t> &v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

json::Array Abstract_Wallet::get_onchain_history(const std::optional<std::vector<std::string>> &domain,
                                                 bool group_fuzo) const {
  json::Array out;
  int64_t monotonic = 0;
  for (const HistoryItem &item : get_history(domain, config_.get(), group_fuzo)) {
    const TxMinedInfo &info = item.tx_mined_status;
    std::optional<int64_t> time = info.timestamp ? info.timestamp : item.islock;
    monotonic = std::max(monotonic, time.value_or(kNoTimestamp));
    json::Object r;
    r.set("txid", item.txid);
    r.set("fee_sat", opt(item.fee));
    r.set("height", info.height);
    r.set("confirmations", info.conf);
    r.set("timestamp", opt(info.timestamp));
    r.set("monotonic_timestamp", monotonic);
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
      group = json::Array{item.group_data->delta, item.group_data->balance, txids};
    } else {
      group = json::Array();
    }
    r.set("group_data", group);
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<int, std::string> Abstract_Wallet::get_tx_status(const std::string &txid, const TxMinedInfo &info,
                                                           std::optional<int64_t> islock) const {
  const std::optional<int64_t> time = info.timestamp ? info.timestamp : islock;
  std::vector<std::string> extra;
  int status = 0;
  if (info.conf == 0) {
    auto tx = db().get_transaction(txid);
    if (!tx) return {2, "unknown"};
    if (info.height == TX_HEIGHT_LOCAL) status = 3;
    else if (info.height == TX_HEIGHT_UNCONF_PARENT || info.height == TX_HEIGHT_UNCONFIRMED) status = islock ? 9 : (info.height == 0 ? 0 : 1);
    else status = 2;
    if (auto fee = get_tx_fee(txid)) {
      const int64_t size = tx->estimated_size();
      if (size > 0) {
        extra.push_back(std::to_string((*fee * 1000 + size / 2) / size) + " mivs/kB");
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
    status = islock ? 9 : 3 + info.conf;
  }
  std::string text = status < 4 ? TX_STATUS[status] : (time ? format_time(*time) : "unknown");
  if (!islock && !extra.empty()) {
    text += " [";
    for (size_t i = 0; i < extra.size(); ++i) text += (i ? ", " : "") + extra[i];
    text += "]";
  }
  return {status, text};
}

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

Balance Abstract_Wallet::get_frozen_balance() const {
  const std::set<std::string> coins = frozen_coins();
  if (coins.empty()) return get_balance(frozen_addresses());
  BalanceQuery without;
  for (const auto &a : frozen_addresses()) without.excluded_addresses.insert(a);
  without.excluded_coins = coins;
  Balance full = get_balance(), rest = get_balance(without);
  return {full.confirmed - rest.confirmed, full.unconfirmed - rest.unconfirmed, full.unmatured - rest.unmatured};
}

}  // namespace halvoren
