#include "core/shell/network_config_adapter.h"

#include "core/shell/event_bus.h"
#include "core/shell/simple_config.h"

namespace halvoren {

json::Value NetworkConfigAdapter::get(std::string_view key) const { return config_.get(key); }

bool NetworkConfigAdapter::set_key(std::string_view key, json::Value value, bool save) {
  return config_.set_key(key, std::move(value), save);
}

std::filesystem::path NetworkConfigAdapter::data_dir() const { return config_.path(); }

void NetworkConfigAdapter::update_fee_estimates(int target, int64_t fee_per_kb) {
  config_.update_fee_estimates(target, fee_per_kb);
}

void NetworkConfigAdapter::requested_fee_estimates() { config_.requested_fee_estimates(); }

bool NetworkConfigAdapter::is_fee_estimates_update_required() const { return config_.is_fee_estimates_update_required(); }

void NetworkConfigAdapter::set_mempool_fees(const FeeHistogram &histogram) { config_.set_mempool_fees(histogram); }

json::Value NetworkConfigAdapter::fee_estimates_json() const {
  json::Object out;
  for (const auto &[target, fee] : config_.fee_estimates()) out.set(std::to_string(target), fee);
  return out;
}

json::Value NetworkConfigAdapter::mempool_fees_json() const {
  json::Array out;
  if (auto histogram = config_.mempool_fees())
    for (const auto &[rate, size] : *histogram) out.push_back(json::Array{json::Value(rate), size});
  return out;
}

NetworkEventSink network_event_sink() {
  return [](const std::string &event, std::vector<std::any> args) { trigger_callback(event, std::move(args)); };
}

}  // namespace halvoren
