// The wallet's history: one item per transaction with its delta, fee and running
// balance, in chain order, with consecutive mixing transactions grouped on request.
#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_map>

#include "core/transactions/tx_payloads.h"
#include "core/wallet/address_synchronizer.h"
#include "core/wallet/wallet_db.h"

namespace halvoren {

namespace {

// Beyond every block height and every lock time: unmined transactions sort newest.
constexpr int64_t UNMINED_POS = 10'000'000'000;

bool is_mixing_tx_type(int type) {
  switch (static_cast<FuzoTxTypes>(type)) {
    case FuzoTxTypes::NEW_DENOMS:
    case FuzoTxTypes::NEW_COLLATERAL:
    case FuzoTxTypes::PAY_COLLATERAL:
    case FuzoTxTypes::DENOMINATE:
      return true;
    default:
      return false;
  }
}

// Runs of two or more consecutive mixing transactions (newest first) become one group
// headed by the newest.
void group_mixing_runs(std::vector<HistoryItem> &items) {
  size_t i = 0;
  while (i < items.size()) {
    if (!is_mixing_tx_type(items[i].tx_type)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < items.size() && is_mixing_tx_type(items[end].tx_type)) ++end;
    if (end - i >= 2) {
      HistoryGroupData data;
      data.balance = items[i].balance;
      for (size_t k = i; k < end; ++k) {
        data.delta += items[k].delta;
        data.txids.push_back(items[k].txid);
        if (k > i) items[k].group_txid = items[i].txid;
      }
      items[i].group_data = std::move(data);
    }
    i = end;
  }
}

// The positions of `txids` (newest first) reordered so that every transaction comes
// before (is newer than) the ones among them whose coins it spends; otherwise the given
// order is kept. Iterative, so long chains are fine.
std::vector<size_t> spenders_first(const std::vector<std::string> &txids,
                                   const std::function<std::vector<std::string>(const std::string &)> &children_of) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < txids.size(); ++i) index.emplace(txids[i], i);
  std::vector<std::vector<size_t>> children(txids.size());
  std::vector<size_t> parents(txids.size(), 0);
  for (size_t i = 0; i < txids.size(); ++i) {
    std::set<size_t> seen;
    for (const auto &child : children_of(txids[i])) {
      auto it = index.find(child);
      if (it == index.end() || it->second == i || !seen.insert(it->second).second) continue;
      children[i].push_back(it->second);
      ++parents[it->second];
    }
  }
  // Oldest first: a transaction once all of its parents are placed; ties keep the order.
  std::set<size_t> ready;
  for (size_t i = 0; i < txids.size(); ++i)
    if (parents[i] == 0) ready.insert(i);
  std::vector<size_t> oldest_first;
  while (!ready.empty()) {
    const size_t i = *ready.rbegin();
    ready.erase(std::prev(ready.end()));
    oldest_first.push_back(i);
    for (size_t child : children[i])
      if (--parents[child] == 0) ready.insert(child);
  }
  // A cycle cannot come from valid transactions; keep what is left in its order.
  for (size_t i = 0; i < txids.size(); ++i)
    if (parents[i] != 0) oldest_first.push_back(i);
  return {oldest_first.rbegin(), oldest_first.rend()};
}

}  // namespace

std::pair<int64_t, int64_t> AddressSynchronizer::txpos_from(const std::optional<TxMinedInfo> &verified,
                                                            std::optional<int> unverified_height,
                                                            std::optional<int64_t> islock) {
  if (verified) return {verified->height, verified->txpos.value_or(-1)};
  if (!unverified_height) return {UNMINED_POS + 1, -1};
  const int height = *unverified_height;
  if (height > 0) return {height, -1};
  // Local before unconfirmed parent before unconfirmed; a locked one counts by its lock time.
  if (!islock) return {UNMINED_POS - height, -1};
  return {*islock, -1};
}

std::pair<int64_t, int64_t> AddressSynchronizer::get_txpos(const std::string &txid,
                                                          std::optional<int64_t> islock) const {
  std::lock_guard guard(lock);
  auto verified = db_->get_verified_tx(txid);
  return txpos_from(verified, verified ? std::nullopt : unverified_height(txid), islock);
}

std::vector<HistoryItem> AddressSynchronizer::get_history(const std::optional<std::vector<std::string>> &domain,
                                                          const WalletConfigView *config, bool group_fuzo) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  LocalHeightScope height_scope(*this);
  const int local_height = get_local_height();
  const std::vector<std::string> addresses = domain ? *domain : all_addresses();
  const std::set<std::string> domain_set(addresses.begin(), addresses.end());

  std::unordered_map<std::string, int64_t> deltas;
  for (const auto &address : domain_set) {
    auto it = history_local_.find(address);
    if (it == history_local_.end()) continue;
    for (const auto &txid : it->second) deltas[txid] += get_tx_delta(txid, address);
  }

  struct Row {
    HistoryItem item;
    std::pair<int64_t, int64_t> pos;
    std::string lock_key;
  };
  std::vector<Row> rows;
  rows.reserve(deltas.size());
  for (const auto &[txid, delta] : deltas) {
    Row row;
    row.item.txid = txid;
    // One lookup of each record per transaction: the history of a large wallet is
    // dominated by them.
    const auto verified = db_->get_verified_tx(txid);
    const auto unverified = verified ? std::nullopt : unverified_height(txid);
    row.item.tx_mined_status = mined_info_from(verified, unverified, local_height);
    row.item.delta = delta;
    row.item.fee = tx_fee(txid, row.item.tx_mined_status.conf > 0);
    row.item.islock = db_->get_islock(txid);
    row.pos = txpos_from(verified, unverified, row.item.islock);
    // Locked mempool transactions with the same lock time keep a stable order.
    if (row.item.islock && row.item.tx_mined_status.conf == 0) row.lock_key = txid;
    rows.push_back(std::move(row));
  }
  // Newest first. A local transaction (in neither map) ties with an unconfirmed parent on
  // the position key; the lower height sorts newer, and the txid settles the rest, so
  // the order never depends on the order of the addresses.
  const auto same_place = [](const Row &a, const Row &b) {
    return a.pos == b.pos && a.lock_key == b.lock_key && a.item.tx_mined_status.height == b.item.tx_mined_status.height;
  };
  std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
    const int ha = -a.item.tx_mined_status.height, hb = -b.item.tx_mined_status.height;
    return std::tie(a.pos, a.lock_key, ha, a.item.txid) > std::tie(b.pos, b.lock_key, hb, b.item.txid);
  });
  // Transactions that share a place (such as a chain of local payments) are listed with
  // every spender newer than the coins it spends, so the running balance never passes
  // through states the wallet was never in.
  for (size_t begin = 0; begin < rows.size();) {
    size_t end = begin + 1;
    while (end < rows.size() && same_place(rows[begin], rows[end])) ++end;
    if (end - begin > 1) {
      std::vector<std::string> txids;
      for (size_t k = begin; k < end; ++k) txids.push_back(rows[k].item.txid);
      const auto order = spenders_first(txids, [this](const std::string &txid) {
        std::vector<std::string> children;
        for (const auto &[n, spender] : db_->get_spent_outpoints(txid)) children.push_back(spender);
        return children;
      });
      std::vector<Row> run(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(begin)),
                           std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
      for (size_t k = 0; k < order.size(); ++k) rows[begin + k] = std::move(run[order[k]]);
    }
    begin = end;
  }

  bool show_types = true;
  if (config) show_types = config->show_zep2_tx_type().value_or(!mixing_manager_->unsupported());
  const auto fuzo_txs = (show_types || group_fuzo) ? db_->get_fuzo_txs() : decltype(db_->get_fuzo_txs()){};

  int64_t balance = get_balance(std::vector<std::string>(domain_set.begin(), domain_set.end())).total();
  std::vector<HistoryItem> items;
  items.reserve(rows.size());
  for (auto &row : rows) {
    HistoryItem &item = row.item;
    item.balance = balance;
    balance -= item.delta;
    if (show_types) item.tx_type = stored_tx_type(item.txid);
    if (item.tx_type == 0 && (show_types || group_fuzo))
      if (auto it = fuzo_txs.find(item.txid); it != fuzo_txs.end()) item.tx_type = static_cast<int>(it->second.first);
    items.push_back(std::move(item));
  }
  if (group_fuzo) group_mixing_runs(items);
  std::reverse(items.begin(), items.end());
  if (balance != 0) throw HistorySanityError();
  return items;
}

}  // namespace halvoren
