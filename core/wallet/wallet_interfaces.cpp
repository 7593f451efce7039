/*
 * Implements the out-of-line parts of the wallet layer interfaces: configuration readers that
 * treat a value of the wrong type as unset, half-to-even fee rounding, and one process-wide
 * WalletLayerHooks record. All access to that record goes through a single mutex, and callers get
 * copies of it, so no caller keeps the lock while using a hook.
 */
#include "core/wallet/wallet_interfaces.h"

#include <mutex>

namespace halvoren {

std::optional<bool> WalletConfigView::get_bool(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

std::optional<std::string> WalletConfigView::get_string(std::string_view key) const {
  auto value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::optional<int64_t> WalletConfigView::fee_per_kb() const {
  auto value = get("fee_per_kb");
  // A negative value or a value that is not an integer yields nullopt rather than an error.
  if (!value || !value->is_int() || value->as_int() < 0) return std::nullopt;
  return value->as_int();
}

int64_t fee_for_size(int64_t fee_per_kb, int64_t size) {
  // The 128-bit product keeps fee_per_kb times size from overflowing; e.g. 1500 × 333 = 499500
  // gives q 499 and r 500, and an odd q rounds up to 500.
  const __int128 x = static_cast<__int128>(fee_per_kb) * size;
  __int128 q = x / 1000;
  const __int128 r = x % 1000;
  if (r > 500 || (r == 500 && (q & 1))) ++q;
  return static_cast<int64_t>(q);
}

namespace {
std::mutex hooks_mutex;
WalletLayerHooks &hooks_storage() {
  // A function-local static, built on first use, so the record exists before any caller reads it.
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
  // The sink is copied under the lock and called outside it, so a sink that reads or replaces the
  // hooks does not deadlock on the non-recursive mutex.
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard guard(hooks_mutex);
    sink = hooks_storage().log_info;
  }
  if (sink) sink(message);
}

}  // namespace halvoren
