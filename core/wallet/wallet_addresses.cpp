// Address lists: the gap limit, receiving and change address choice, corruption checks.
#include <algorithm>
#include <random>

#include "core/foundations/address.h"
#include "core/foundations/secure_random.h"
#include "core/wallet/wallet.h"

namespace halvoren {

// Wallet kinds that do not override this cannot make addresses: the change flag is ignored and
// every call throws.
std::string Abstract_Wallet::create_new_address(bool) {
  throw HalvorenError("this wallet cannot generate new addresses");
}

// True as soon as any transaction in the address history has at least req_conf confirmations, and
// false for an empty history. With skipmerklecheck set, confirmations come from heights alone
// instead of get_tx_height.
bool Abstract_Wallet::address_is_old(const std::string &address, int req_conf) const {
  const bool skip_merkle = config_->skipmerklecheck();
  const int local_height = get_local_height();
  for (const auto &[txid, height] : db().get_addr_history(address)) {
    int conf = 0;
    if (skip_merkle) {
      // For example, local height 100 and a transaction at height 98 give 100 - 98 + 1 = 3. A
      // height of 0 or below counts as unconfirmed (0), and a height above the local tip is
      // clamped to 0.
      conf = height > 0 ? std::max<int>(0, local_height - static_cast<int>(height) + 1) : 0;
    } else {
      conf = get_tx_height(txid).conf;
    }
    if (conf >= req_conf) return true;
  }
  return false;
}

// Re-derives the address from its stored index and throws InternalAddressCorruption on a mismatch.
// It returns quietly for an empty address, a foreign address, an address with no index, or a
// derivation that yields nothing.
void Abstract_Wallet::check_address_for_corruption(const std::string &address) const {
  if (address.empty() || !is_mine(address)) return;
  auto index = get_address_index(address);
  if (!index) return;
  auto derived = derive_address_at(*index);
  if (derived && *derived != address) throw InternalAddressCorruption();
}

// The cost stays bounded: at most 20 checks per call. For example, with 25 addresses the first 10
// are always checked, plus 10 picked at random from the other 15.
void Abstract_Wallet::try_detecting_internal_addresses_corruption() const {
  auto addresses = get_addresses();
  const size_t head = std::min<size_t>(10, addresses.size());
  for (size_t i = 0; i < head; ++i) check_address_for_corruption(addresses[i]);
  std::vector<std::string> rest(addresses.begin() + static_cast<std::ptrdiff_t>(head), addresses.end());
  std::shuffle(rest.begin(), rest.end(), std::mt19937_64(std::random_device{}()));
  for (size_t i = 0; i < std::min<size_t>(10, rest.size()); ++i) check_address_for_corruption(rest[i]);
}

// Filters receiving addresses, keeping order. Each kept address must be unused, must not be held
// by a live payment request, must not be in the fuzo reserved set, and must not be the mixing
// manager's reserved address.
std::vector<std::string> Abstract_Wallet::get_unused_addresses() const {
  std::set<std::string> with_request;
  auto requests = db().get("payment_requests");
  if (requests.is_object()) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const auto &[key, req] : requests.as_object()) {
      const json::Value *exp = req.find("exp");
      const json::Value *time = req.find("time");
      // A request expires only when both fields are integers, exp > 0 and time + exp < now. For
      // example, time 1000, exp 3600 and now 5000 give 4600 < 5000, which is expired, so the
      // address is offered again. A missing or zero exp keeps the request alive forever.
      const bool expired = exp && exp->is_int() && exp->as_int() > 0 && time && time->is_int() &&
                           time->as_int() + exp->as_int() < now;
      if (!expired) with_request.insert(key);
    }
  }
  const json::Object reserved = db().get_fuzo_reserved();
  const auto mixing_reserved = mixing_manager().reserved_address();
  std::vector<std::string> out;
  for (const auto &a : get_receiving_addresses()) {
    if (is_used(a) || with_request.contains(a) || reserved.contains(a)) continue;
    if (mixing_reserved && *mixing_reserved == a) continue;
    out.push_back(a);
  }
  return out;
}

std::optional<std::string> Abstract_Wallet::get_unused_address() const {
  auto unused = get_unused_addresses();
  if (unused.empty()) return std::nullopt;
  // The corruption check may throw, so a caller never receives a mismatching address.
  check_address_for_corruption(unused.front());
  return unused.front();
}

// Fallbacks when no unused address exists. First choice is the first unreserved, unused address
// with no request entry at all. Next is the last such address that has a request. Last is the
// first receiving address, even if it is used. Unlike get_unused_addresses, request expiry and the
// mixing reserved address are not considered here.
std::string Abstract_Wallet::get_receiving_address() const {
  if (auto a = get_unused_address()) return *a;
  auto receiving = get_receiving_addresses();
  if (receiving.empty()) throw HalvorenError("no receiving addresses in wallet?!");
  const json::Object reserved = db().get_fuzo_reserved();
  auto requests = db().get("payment_requests");
  auto has_request = [&](const std::string &a) { return requests.is_object() && requests.as_object().contains(a); };
  std::optional<std::string> choice, last_with_request;
  for (const auto &a : receiving) {
    if (reserved.contains(a) || is_used(a)) continue;
    if (!has_request(a)) {
      choice = a;
      break;
    }
    last_with_request = a;
  }
  std::string address = choice ? *choice : last_with_request ? *last_with_request : receiving.front();
  check_address_for_corruption(address);
  return address;
}

std::string Abstract_Wallet::dummy_address() const {
  // Returns the first receiving address; it throws only if the wallet has none.
  auto first = get_receiving_addresses(0, 1);
  if (first.empty()) throw HalvorenError("no receiving addresses in wallet?!");
  return first.front();
}

// ---------------------------------------------------------------- change

void Abstract_Wallet::update_unused_change_addresses() {
  // Rebuilds the cache of change addresses not yet old. The same cache is pruned when a
  // transaction picks change and appended to by note_new_change_address, all under the same lock.
  std::lock_guard guard(lock);
  unused_change_.clear();
  for (const auto &a : get_change_addresses())
    if (!address_is_old(a)) unused_change_.push_back(a);
}

void Abstract_Wallet::note_new_change_address(const std::string &address) {
  std::lock_guard guard(lock);
  unused_change_.push_back(address);
}

// With a preferred list, it is taken as given, without pruning. Otherwise, when use_change is on,
// the cached unused change addresses are pruned and filtered. Every result is then validated and
// trimmed to the allowed output count. When use_change is off and nothing is preferred, the result
// is empty.
std::vector<std::string> Abstract_Wallet::get_change_addresses_for_new_transaction(
    const std::optional<std::vector<std::string>> &preferred, bool allow_reuse) const {
  std::vector<std::string> addrs;
  if (preferred) {
    addrs = *preferred;
  } else if (use_change()) {
    std::lock_guard guard(lock);
    const json::Object reserved = db().get_fuzo_reserved();
    std::vector<std::string> keep;
    for (const auto &a : unused_change_) {
      if (address_is_old(a) || reserved.contains(a)) continue;
      keep.push_back(a);
    }
    // The pruning is written back, so addresses found old or reserved drop out of the cache until
    // update_unused_change_addresses rebuilds it.
    unused_change_ = keep;
    for (const auto &a : keep)
      if (!is_used(a) && !is_address_reserved(a)) addrs.push_back(a);
    // Reuse fallback: a random pick from the slice starting at -gap_limit_for_change, the same
    // slice synchronize_sequence treats as the tail. Mixing addresses are excluded, and nothing is
    // added if every candidate is a mixing address.
    if (addrs.empty() && allow_reuse) {
      const std::set<std::string> mixing = db().get_fuzo_addresses();
      std::vector<std::string> candidates;
      for (const auto &a : get_change_addresses(-gap_limit_for_change))
        if (!mixing.contains(a)) candidates.push_back(a);
      if (!candidates.empty()) {
        std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
        std::mt19937_64 rng(std::random_device{}());
        addrs.push_back(candidates[pick(rng)]);
      }
    }
  }
  // Validation covers preferred addresses too. Any invalid address throws, fuzo keystore addresses
  // go to the mixing manager, and the rest get the corruption check.
  for (const auto &a : addrs) {
    if (!is_address(a)) throw HalvorenError("not valid Zuno address: " + a);
    if (is_fuzo_ks_address(a)) mixing_manager().check_address(a);
    else check_address_for_corruption(a);
  }
  // For example, three cached change addresses with multiple_change off leave only the first.
  const size_t max = multiple_change() ? static_cast<size_t>(max_change_outputs) : 1;
  if (addrs.size() > max) addrs.resize(max);
  return addrs;
}

std::optional<std::string> Abstract_Wallet::get_single_change_address_for_new_transaction(
    const std::optional<std::vector<std::string>> &preferred, bool allow_reuse) const {
  auto addrs = get_change_addresses_for_new_transaction(preferred, allow_reuse);
  if (addrs.empty()) return std::nullopt;
  return addrs.front();
}

bool Abstract_Wallet::use_change() const {
  // A missing or non-boolean stored value falls back to true here, but to false in
  // multiple_change.
  json::Value v = db().get("use_change", true);
  return v.is_bool() ? v.as_bool() : true;
}

bool Abstract_Wallet::multiple_change() const {
  json::Value v = db().get("multiple_change", false);
  return v.is_bool() && v.as_bool();
}

// ---------------------------------------------------------------- deterministic lists

void Deterministic_Wallet::setup() {
  Abstract_Wallet::setup();
  // The address lists are filled to the gap limits as soon as setup finishes.
  synchronize();
}

int Deterministic_Wallet::gap_limit() const {
  json::Value v = db().get("gap_limit", 20);
  // A stored value is used only if it is a positive integer; 0, negatives or non-integers give 20.
  return v.is_int() && v.as_int() > 0 ? static_cast<int>(v.as_int()) : 20;
}

std::string Deterministic_Wallet::create_new_address(bool for_change) {
  std::lock_guard guard(lock);
  // The next index is the current count. For example, with 5 receiving addresses, index 5 is
  // derived and appended. Change addresses are also added to the unused-change cache.
  const int64_t n = for_change ? db().num_change_addresses() : db().num_receiving_addresses();
  std::string address = derive_address(for_change, n);
  if (for_change) db().add_change_address(address);
  else db().add_receiving_address(address);
  add_address(address);
  if (for_change) note_new_change_address(address);
  return address;
}

// The sequence first grows to `limit` addresses. It then keeps appending while any of the last
// `limit` addresses is old, so the tail always ends with `limit` addresses that are not yet old.
// For example, with limit 20 and the 20th of 20 addresses old, twenty more are created. It returns
// whether any address was added.
bool Deterministic_Wallet::synchronize_sequence(bool for_change) {
  const int limit = for_change ? gap_limit_for_change : gap_limit();
  bool grew = false;
  while (true) {
    const int64_t count = for_change ? db().num_change_addresses() : db().num_receiving_addresses();
    if (count < limit) {
      create_new_address(for_change);
      grew = true;
      continue;
    }
    auto tail = for_change ? get_change_addresses(-limit) : get_receiving_addresses(-limit);
    if (!std::any_of(tail.begin(), tail.end(), [&](const std::string &a) { return address_is_old(a); })) break;
    create_new_address(for_change);
    grew = true;
  }
  return grew;
}

// Both sequences are filled under one lock. The mixing manager is synchronized after the lock is
// released.
void Deterministic_Wallet::synchronize() {
  {
    std::lock_guard guard(lock);
    LocalHeightScope height(*this);
    synchronize_sequence(false);
    synchronize_sequence(true);
  }
  if (mixing_manager().has_fuzo_keystore()) mixing_manager().synchronize();
}

// Trailing addresses with empty history are dropped first. The result is one more than the longest
// run of not-old addresses before that point. For example, [old, new, new, old, empty, empty] ends
// at index 3, the longest run is 2, and the result is 3.
int Deterministic_Wallet::min_acceptable_gap() const {
  auto addresses = get_receiving_addresses();
  size_t end = addresses.size();
  while (end > 0 && get_address_history_len(addresses[end - 1]) == 0) --end;
  int longest = 0, run = 0;
  for (size_t i = 0; i < end; ++i) {
    if (address_is_old(addresses[i])) {
      run = 0;
    } else {
      longest = std::max(longest, ++run);
    }
  }
  return longest + 1;
}

bool Deterministic_Wallet::change_gap_limit(int value) {
  std::lock_guard guard(lock);
  // A limit smaller than the widest existing gap is refused and nothing is stored.
  if (value < min_acceptable_gap()) return false;
  db().put("gap_limit", json::Value(value));
  save_db();
  return true;
}

// Reports addresses that lie more than `limit` history-less positions after the last address with
// history. For example, with limit 20 and 25 empty addresses after a used one, the last 5 are
// reported. The runs are counted separately for receiving addresses and change addresses.
std::vector<std::string> Deterministic_Wallet::get_all_known_addresses_beyond_gap_limit() const {
  std::vector<std::string> out;
  auto walk = [&](const std::vector<std::string> &addresses, int limit) {
    int unused_run = 0;
    for (const auto &a : addresses) {
      if (get_address_history_len(a) > 0) {
        unused_run = 0;
        continue;
      }
      if (unused_run >= limit) out.push_back(a);
      ++unused_run;
    }
  };
  walk(get_receiving_addresses(), gap_limit());
  walk(get_change_addresses(), gap_limit_for_change);
  return out;
}

}  // namespace halvoren
