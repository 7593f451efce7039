#include "core/shell/wallet_config_adapter.h"

#include "core/shell/simple_config.h"

namespace halvoren {

std::optional<json::Value> WalletConfigAdapter::get(std::string_view key) const {
  json::Value value = config_.get(key);
  if (value.is_null()) return std::nullopt;
  return value;
}

std::optional<int64_t> WalletConfigAdapter::fee_per_kb() const { return config_.fee_per_kb(); }

}  // namespace halvoren
