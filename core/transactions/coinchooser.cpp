#include "core/transactions/coinchooser.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

Logger &chooser_logger() {
  static Logger logger = get_logger("coinchooser");
  return logger;
}

int64_t ceil_div4(int64_t w) { return (w + 3) / 4; }

Bytes seed_from_coins(const std::vector<PartialTxInput> &coins) {
  std::vector<Bytes> parts;
  parts.reserve(coins.size());
  for (const auto &c : coins) parts.push_back(c.prevout.serialize_to_network());
  std::sort(parts.begin(), parts.end());
  Bytes seed;
  seed.reserve(parts.size() * 36);
  for (const auto &p : parts) append(seed, p);
  return seed;
}

int64_t coin_value(const PartialTxInput &c) {
  auto v = c.value();
  if (!v) throw MissingTxInputAmount();
  return *v;
}

int trailing_zeroes(int64_t v) {
  if (v == 0) return 1;  // "0" has one
  int z = 0;
  while (v % 10 == 0) {
    v /= 10;
    ++z;
  }
  return z;
}

int64_t pow10(int p) {
  int64_t r = 1;
  while (p-- > 0) r *= 10;
  return r;
}

// To the nearest multiple of 10^p, ties to the even multiple.
int64_t round_to_precision(int64_t amount, int p) {
  if (p <= 0) return amount;
  int64_t unit = pow10(p);
  int64_t q = amount / unit, r = amount % unit;
  if (2 * r > unit || (2 * r == unit && (q % 2) == 1)) ++q;
  return q * unit;
}

}  // namespace

// ---------------------------------------------------------------- PRNG

PRNG::PRNG(const Bytes &seed) : sha_(sha256(seed)) {}

Bytes PRNG::get_bytes(size_t n) {
  while (pool_.size() - pool_pos_ < n) {
    append(pool_, sha_);
    sha_ = sha256(sha_);
  }
  Bytes out(pool_.begin() + static_cast<long>(pool_pos_), pool_.begin() + static_cast<long>(pool_pos_ + n));
  pool_pos_ += n;
  if (pool_pos_ > 4096) {  // keep the pool small over long runs
    pool_.erase(pool_.begin(), pool_.begin() + static_cast<long>(pool_pos_));
    pool_pos_ = 0;
  }
  return out;
}

int64_t PRNG::randint(int64_t start, int64_t end) {
  if (end <= start) return start;  // empty range: nothing to choose from
  uint64_t n = static_cast<uint64_t>(end - start);
  unsigned __int128 r = 0, p = 1;
  while (p < n) {
    r = get_bytes(1)[0] + r * 256;
    p *= 256;
  }
  return start + static_cast<int64_t>(r % n);
}

// ---------------------------------------------------------------- buckets

std::vector<Bucket> CoinChooserPrivacy::bucketize_coins(const std::vector<PartialTxInput> &coins,
                                                        const FeeEstimator &fee_estimator_vb) const {
  std::map<std::string, std::vector<const PartialTxInput *>> groups;
  std::vector<std::string> order;
  for (const auto &c : coins) {
    // One bucket per address (the same as per output script, without decoding it).
    auto addr = c.address();
    std::string key = addr ? *addr : c.prevout.to_str();
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(&c);
  }
  bool fixed_fee = fee_estimator_vb(2000) == fee_estimator_vb(200);
  std::vector<Bucket> buckets;
  for (const auto &key : order) {
    Bucket b;
    b.desc = key;
    b.min_height = INT64_MAX;
    for (const PartialTxInput *c : groups[key]) {
      b.weight += Transaction::estimated_input_weight(*c);
      b.value += coin_value(*c);
      b.min_height = std::min<int64_t>(b.min_height, c->block_height.value_or(0));
      if (c->fuzo_rounds) {
        int64_t r = *c->fuzo_rounds < 0 ? 1000000000 - *c->fuzo_rounds : *c->fuzo_rounds;
        b.max_rounds = std::max<int64_t>(b.max_rounds.value_or(0), r);
      }
      b.coins.push_back(*c);
    }
    b.effective_value = fixed_fee ? b.value : b.value - fee_estimator_vb(ceil_div4(b.weight));
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// ---------------------------------------------------------------- privacy chooser

namespace {

struct Selection {
  std::vector<size_t> buckets;  // indexes into all buckets
  std::vector<int64_t> change;  // kept change amounts
  std::string change_addr_fallback;
  double penalty = 0;
};

}  // namespace

PartialTransaction CoinChooserPrivacy::make_tx(const std::vector<PartialTxInput> &coins,
                                               const std::vector<PartialTxInput> &inputs,
                                               const std::vector<PartialTxOutput> &outputs,
                                               const std::vector<std::string> &change_addrs,
                                               const FeeEstimator &fee_estimator_vb, int64_t dust_threshold,
                                               uint16_t tx_type, const ExtraPayload &extra_payload) const {
  if (outputs.empty()) throw HalvorenError("at least one output is required");
  PRNG prng(seed_from_coins(coins));
  PartialTransaction base = PartialTransaction::from_io(inputs, outputs, std::nullopt, std::nullopt, tx_type, extra_payload);
  const int64_t base_input = base.input_value();
  const int64_t spent = base.output_value();
  const int64_t base_weight = base.estimated_weight();
  auto fee_for_weight = [&](int64_t w) { return fee_estimator_vb(ceil_div4(w)); };
  auto sufficient = [&](int64_t value, int64_t weight) {
    int64_t total = base_input + value;
    return total >= spent && total >= spent + fee_for_weight(base_weight + weight);
  };

  std::vector<Bucket> all = bucketize_coins(coins, fee_estimator_vb);
  all.erase(std::remove_if(all.begin(), all.end(), [](const Bucket &b) { return b.effective_value <= 0; }), all.end());
  chooser_logger().info("Total number of buckets: " + std::to_string(all.size()));

  // Six classes: confirmed, unconfirmed, other; plain first, mixing coins after.
  std::vector<std::vector<size_t>> classes(6);
  for (size_t i = 0; i < all.size(); ++i) {
    int cls = all[i].min_height > 0 ? 0 : all[i].min_height == 0 ? 1 : 2;
    if (all[i].max_rounds) cls += 3;
    classes[static_cast<size_t>(cls)].push_back(i);
  }

  // Candidates from one class, given buckets already selected.
  auto candidates_any = [&](const std::vector<size_t> &cls, int64_t sel_value, int64_t sel_weight) {
    std::set<std::vector<size_t>> out;
    if (cls.empty()) {
      if (!sufficient(sel_value, sel_weight)) throw NotEnoughFunds();
      out.insert({});
      return out;
    }
    for (size_t idx : cls)
      if (sufficient(sel_value + all[idx].value, sel_weight + all[idx].weight)) out.insert({idx});
    size_t attempts = std::min<size_t>(100, (cls.size() - 1) * 10 + 1);
    std::vector<size_t> perm(cls.size());
    for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
    for (size_t a = 0; a < attempts; ++a) {
      prng.shuffle(perm);
      int64_t v = sel_value, w = sel_weight;
      bool found = false;
      for (size_t k = 0; k < perm.size(); ++k) {
        v += all[cls[perm[k]]].value;
        w += all[cls[perm[k]]].weight;
        if (sufficient(v, w)) {
          std::vector<size_t> pick;
          for (size_t j = 0; j <= k; ++j) pick.push_back(cls[perm[j]]);
          std::sort(pick.begin(), pick.end());
          out.insert(std::move(pick));
          found = true;
          break;
        }
      }
      if (!found) throw NotEnoughFunds();
    }
    return out;
  };

  auto strip_unneeded = [&](std::vector<size_t> sel) {
    if (sufficient(0, 0)) return std::vector<size_t>{};
    std::stable_sort(sel.begin(), sel.end(), [&](size_t a, size_t b) { return all[a].value > all[b].value; });
    int64_t v = 0, w = 0;
    for (size_t k = 0; k < sel.size(); ++k) {
      v += all[sel[k]].value;
      w += all[sel[k]].weight;
      if (sufficient(v, w)) {
        sel.resize(k + 1);
        return sel;
      }
    }
    throw NotEnoughFunds("keeping all buckets is still not enough");
  };

  std::vector<std::vector<size_t>> candidates;
  {
    std::vector<size_t> selected;
    int64_t sel_value = 0, sel_weight = 0;
    bool found = false;
    for (const auto &cls : classes) {
      try {
        for (const auto &c : candidates_any(cls, sel_value, sel_weight)) {
          std::vector<size_t> full = selected;
          full.insert(full.end(), c.begin(), c.end());
          candidates.push_back(strip_unneeded(std::move(full)));
        }
        found = true;
        break;
      } catch (const NotEnoughFunds &) {
        for (size_t idx : cls) {
          selected.push_back(idx);
          sel_value += all[idx].value;
          sel_weight += all[idx].weight;
        }
      }
    }
    if (!found) throw NotEnoughFunds();
  }

  int64_t min_out = INT64_MAX, max_out = 0;
  for (const auto &o : base.outputs()) {
    min_out = std::min(min_out, o.value);
    max_out = std::max(max_out, o.value);
  }
  const double min_change = 0.75 * static_cast<double>(min_out);
  const double max_change_pen = 1.33 * static_cast<double>(max_out);

  // Change amounts for a selection, arithmetically (no serialization per candidate).
  auto change_for = [&](const std::vector<size_t> &sel, std::string &fallback_addr) {
    int64_t value = 0, weight = 0;
    for (size_t i : sel) {
      value += all[i].value;
      weight += all[i].weight;
    }
    std::vector<std::string> addrs = change_addrs;
    if (addrs.empty()) {
      // Back to the first input in BIP 69 order.
      const PartialTxInput *first = nullptr;
      auto consider = [&](const PartialTxInput &in) {
        if (!first || std::tie(in.prevout.txid, in.prevout.out_idx) < std::tie(first->prevout.txid, first->prevout.out_idx))
          first = &in;
      };
      for (const auto &in : base.inputs()) consider(in);
      for (size_t i : sel)
        for (const auto &c : all[i].coins) consider(c);
      auto a = first ? first->address() : std::nullopt;
      if (!a) throw NotEnoughFunds("no address for change");
      addrs = {*a};
    }
    fallback_addr = addrs[0];
    const int64_t total_weight = base_weight + weight;
    const int64_t out_weight = 4 * Transaction::estimated_output_size(addrs[0]);
    const int64_t surplus = base_input + value - spent;
    auto fee_n = [&](size_t n) { return fee_estimator_vb(ceil_div4(total_weight + static_cast<int64_t>(n) * out_weight)); };

    const double max_change = std::max(1.25 * static_cast<double>(max_out), 0.02 * static_cast<double>(COIN));
    size_t n = 1;
    int64_t change_amount = 0;
    for (n = 1; n <= addrs.size(); ++n) {
      change_amount = std::max<int64_t>(0, surplus - fee_n(n));
      if (static_cast<double>(change_amount / static_cast<int64_t>(n)) <= max_change || n == addrs.size()) break;
    }
    n = std::min(n, addrs.size());
    std::vector<int> zeroes;
    int min_z = INT32_MAX, max_z = 0;
    for (const auto &o : base.outputs()) {
      int z = trailing_zeroes(o.value);
      min_z = std::min(min_z, z);
      max_z = std::max(max_z, z);
    }
    if (n > 1) {
      for (int z = std::max(0, min_z - 1); z <= max_z + 1; ++z) zeroes.push_back(z);
    } else {
      zeroes.push_back(min_z);
    }
    std::vector<int64_t> amounts;
    int64_t remaining = change_amount;
    for (size_t left = n; left > 1; --left) {
      double average = static_cast<double>(remaining) / static_cast<double>(left);
      int64_t amount = prng.randint(static_cast<int64_t>(average * 0.7), static_cast<int64_t>(average * 1.3));
      int log10_amount = amount >= 1 ? static_cast<int>(std::floor(std::log10(static_cast<double>(amount)))) : 0;
      int precision = std::min(prng.choice(zeroes), log10_amount);
      amount = std::clamp<int64_t>(round_to_precision(amount, precision), 0, remaining);
      amounts.push_back(amount);
      remaining -= amount;
    }
    int64_t unit = pow10(std::min(enable_output_value_rounding_ ? 2 : 0, zeroes[0]));
    amounts.push_back(remaining / unit * unit);
    std::vector<int64_t> kept;
    for (int64_t a : amounts)
      if (a >= dust_threshold && a > 0) kept.push_back(a);
    return kept;
  };

  std::optional<Selection> best;
  for (const auto &cand : candidates) {
    Selection s;
    s.buckets = cand;
    s.change = change_for(cand, s.change_addr_fallback);
    int64_t change = 0;
    for (int64_t a : s.change) change += a;
    double badness = static_cast<double>(cand.size()) - 1;
    double c = static_cast<double>(change);
    if (change == 0) {
    } else if (c < min_change) {
      badness += (min_change - c) / (min_change + 10000);
      if (change < COIN / 1000) badness += 1;
    } else if (c > max_change_pen) {
      badness += (c - max_change_pen) / (max_change_pen + 10000);
      badness += c / static_cast<double>(COIN * 5);
    }
    int64_t rounds = 0;
    for (size_t i : cand)
      if (all[i].max_rounds && *all[i].max_rounds > 0) rounds = std::max(rounds, *all[i].max_rounds);
    badness += static_cast<double>(rounds) * 1000;
    s.penalty = badness;
    if (!best || s.penalty < best->penalty) best = std::move(s);
  }
  chooser_logger().info("Num candidates considered: " + std::to_string(candidates.size()) +
                        ". Winning penalty: " + std::to_string(best->penalty));

  std::vector<PartialTxInput> tx_inputs = inputs;
  std::string used;
  for (size_t i : best->buckets) {
    for (const auto &c : all[i].coins) tx_inputs.push_back(c);
    used += (used.empty() ? "" : ", ") + all[i].desc;
  }
  std::vector<PartialTxOutput> tx_outputs = outputs;
  std::vector<std::string> addrs = change_addrs.empty() ? std::vector<std::string>{best->change_addr_fallback} : change_addrs;
  for (size_t k = 0; k < best->change.size(); ++k) {
    PartialTxOutput o = PartialTxOutput::from_address_and_value(addrs[k], best->change[k]);
    o.is_change = true;
    tx_outputs.push_back(std::move(o));
  }
  chooser_logger().info("using " + std::to_string(tx_inputs.size()) + " inputs");
  chooser_logger().info("using buckets: " + used);
  return PartialTransaction::from_io(std::move(tx_inputs), std::move(tx_outputs), std::nullopt, std::nullopt, tx_type,
                                     extra_payload);
}

// ---------------------------------------------------------------- mixing chooser

const std::vector<int64_t> &CoinChooserFuzo::DENOMS() {
  static const std::vector<int64_t> denoms = {100001, 1000010, 10000100, 100001000, 1000010000};
  return denoms;
}

PartialTransaction CoinChooserFuzo::make_tx(const std::vector<PartialTxInput> &coins,
                                            const std::vector<PartialTxOutput> &outputs,
                                            const FeeEstimator &fee_estimator_vb, int min_rounds, uint16_t tx_type,
                                            const ExtraPayload &extra_payload) const {
  const int64_t min_denom = DENOMS().front();
  PartialTransaction base = PartialTransaction::from_io({}, outputs, std::nullopt, std::nullopt, tx_type, extra_payload);
  const int64_t out_value = base.output_value();
  // Size of the transaction without inputs; inputs add their own sizes.
  const int64_t base_size = base.estimated_total_size() - 1;

  struct Usable {
    const PartialTxInput *coin;
    int64_t value;
    int rounds;
    int64_t size;
  };
  std::vector<Usable> usable;
  int max_rounds = min_rounds;
  for (const auto &c : coins) {
    if (!c.fuzo_rounds || *c.fuzo_rounds < min_rounds) continue;
    auto v = c.value();
    if (!v || std::find(DENOMS().begin(), DENOMS().end(), *v) == DENOMS().end()) continue;
    usable.push_back({&c, *v, *c.fuzo_rounds, Transaction::estimated_input_weight(c) / 4});
    max_rounds = std::max(max_rounds, *c.fuzo_rounds);
  }
  if (usable.empty()) throw NotEnoughFunds();

  auto compact_len = [](size_t n) -> int64_t { return n < 253 ? 1 : n < 0x10000 ? 3 : 5; };
  // Returns the chosen coins, or nothing.
  auto select = [&](std::vector<Usable> cands, bool allow_repeats) -> std::optional<std::vector<Usable>> {
    int64_t total = 0;
    for (const auto &u : cands) total += u.value;
    if (total < out_value) return std::nullopt;
    std::stable_sort(cands.begin(), cands.end(), [](const Usable &a, const Usable &b) { return a.value > b.value; });
    std::vector<Usable> selected, last, fallback;
    int64_t sel_value = 0, sel_size = 0;
    int64_t last_fee = -1, last_est = 0, fallback_fee = 0, fallback_est = 0;
    std::set<int64_t> too_large;
    for (const auto &u : cands) {
      if (too_large.count(u.value)) continue;
      int64_t value = sel_value + u.value, size = sel_size + u.size;
      size_t n_in = selected.size() + 1;
      int64_t fee = value - out_value;
      int64_t est = fee_estimator_vb(base_size + compact_len(n_in) + size);
      last = selected;
      last.push_back(u);
      last_fee = fee;
      last_est = est;
      if (fee < est) {
        selected = last;
        sel_value = value;
        sel_size = size;
      } else if (fee - est >= min_denom) {
        too_large.insert(u.value);
        fallback = last;
        fallback_fee = fee;
        fallback_est = est;
      } else {
        break;
      }
    }
    if (last_fee >= last_est && last_fee - last_est <= min_denom && !last.empty()) return last;
    if (allow_repeats && !fallback.empty() && fallback_fee - fallback_est <= min_denom) return fallback;
    return std::nullopt;
  };

  bool repeats = false;
  int r = min_rounds;
  while (true) {
    std::vector<Usable> cands;
    std::set<Bytes> seen_txids;
    for (const auto &u : usable) {
      if (u.rounds > r) continue;
      if (!repeats && !seen_txids.insert(u.coin->prevout.txid).second) continue;
      cands.push_back(u);
    }
    if (auto chosen = select(cands, repeats)) {
      std::vector<PartialTxInput> ins;
      for (const auto &u : *chosen) ins.push_back(*u.coin);
      return PartialTransaction::from_io(std::move(ins), outputs, std::nullopt, std::nullopt, tx_type, extra_payload);
    }
    ++r;
    if (r > max_rounds) {
      if (repeats) break;
      repeats = true;
      r = min_rounds;
    }
  }
  throw NotEnoughFunds();
}

// ---------------------------------------------------------------- configuration

const std::vector<std::string> &COIN_CHOOSERS() {
  static const std::vector<std::string> names = {"Privacy"};
  return names;
}

CoinChooserPrivacy get_coin_chooser(bool output_rounding) {
  // "Privacy" is the only chooser; any other name falls back to it.
  return CoinChooserPrivacy(output_rounding);
}

CoinChooserFuzo get_coin_chooser_fuzo() { return CoinChooserFuzo(); }

}  // namespace halvoren
