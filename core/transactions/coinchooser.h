// Coin selection: which coins a payment spends and how much change it returns. The
// random choices come from a stream seeded by the candidate coins, so the same coins
// always give the same transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/transactions/transaction.h"

namespace halvoren {


// Deterministic byte stream: SHA-256 chained from the seed.
class PRNG {
 public:
  explicit PRNG(const Bytes &seed);
  Bytes get_bytes(size_t n);
  // Uniform-ish in [start, end); start when the range is empty.
  int64_t randint(int64_t start, int64_t end);
  template <class T>
  const T &choice(const std::vector<T> &v) { return v.at(static_cast<size_t>(randint(0, static_cast<int64_t>(v.size())))); }
  template <class T>
  void shuffle(std::vector<T> &v) {
    for (size_t i = v.size(); i-- > 1;) std::swap(v[i], v[static_cast<size_t>(randint(0, static_cast<int64_t>(i) + 1))]);
  }

 private:
  Bytes sha_;
  Bytes pool_;
  size_t pool_pos_ = 0;
};

struct Bucket {
  std::string desc;
  int64_t weight = 0;
  int64_t value = 0;
  int64_t effective_value = 0;
  std::vector<PartialTxInput> coins;
  int64_t min_height = 0;
  std::optional<int64_t> max_rounds;
};

// Fee in mivs for a size in bytes.
using FeeEstimator = std::function<int64_t(int64_t size)>;

class CoinChooserPrivacy {
 public:
  explicit CoinChooserPrivacy(bool enable_output_value_rounding = false)
      : enable_output_value_rounding_(enable_output_value_rounding) {}

  // `inputs` and `outputs` are always spent and paid; `coins` may be added. Throws
  // NotEnoughFunds.
  PartialTransaction make_tx(const std::vector<PartialTxInput> &coins, const std::vector<PartialTxInput> &inputs,
                             const std::vector<PartialTxOutput> &outputs, const std::vector<std::string> &change_addrs,
                             const FeeEstimator &fee_estimator_vb, int64_t dust_threshold, uint16_t tx_type = 0,
                             const ExtraPayload &extra_payload = {}) const;

  std::vector<Bucket> bucketize_coins(const std::vector<PartialTxInput> &coins, const FeeEstimator &fee_estimator_vb) const;

 private:
  bool enable_output_value_rounding_;
};

class CoinChooserFuzo {
 public:
  // The mixing denominations, ascending.
  static const std::vector<int64_t> &DENOMS();
  // Only coins of a denomination with at least `min_rounds` rounds; never change.
  PartialTransaction make_tx(const std::vector<PartialTxInput> &coins, const std::vector<PartialTxOutput> &outputs,
                             const FeeEstimator &fee_estimator_vb, int min_rounds, uint16_t tx_type = 0,
                             const ExtraPayload &extra_payload = {}) const;
};

// Chooser names for the configuration's coin_chooser setting.
const std::vector<std::string> &COIN_CHOOSERS();
// The configured chooser; `output_rounding` is the "coin_chooser_output_rounding" setting.
CoinChooserPrivacy get_coin_chooser(bool output_rounding);
CoinChooserFuzo get_coin_chooser_fuzo();

}  // namespace halvoren
