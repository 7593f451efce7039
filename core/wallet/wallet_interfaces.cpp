#include "core/wallet/wallet_interfaces.h"

#include <mutex>

namespace halvoren {

std::optional<bool> WalletConfigView::get_bool(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

namespace {
std::mutex hooks_mutex;
WalletLayerHooks &hooks_storage() {
  static WalletLayerHooks hooks;
  return hooks;
}
}  // namespace

void set_wallet_layer_hooks(WalletLayerHooks hooks) {
  std::lock_guard guard(hooks_mutex);
  hooks_storage() = std::move(hooks);
}

WalletLayerHooks wallet_layer_hooks() {
  std::lock_guard guard(hooks_mutex);
  return hooks_storage();
}

void wallet_log_info(std::string_view message) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard guard(hooks_mutex);
    sink = hooks_storage().log_info;
  }
  if (sink) sink(message);
}

}  // namespace halvoren
