// The wallet layer's view of the configuration store.
#pragma once

#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

class SimpleConfig;

// Reads keys of `config` (which must outlive the adapter); an unset or null key is
// nothing.
class WalletConfigAdapter final : public WalletConfigView {
 public:
  explicit WalletConfigAdapter(SimpleConfig &config) : config_(config) {}
  std::optional<json::Value> get(std::string_view key) const override;
  // The configuration's fee policy: dynamic estimates or the mempool when chosen and
  // known, else the static rate.
  std::optional<int64_t> fee_per_kb() const override;
  SimpleConfig &config() const { return config_; }

 private:
  SimpleConfig &config_;
};

}  // namespace halvoren
