// The network's view of the configuration store and of the event bus.
#pragma once

#include "core/network/network_config.h"

namespace halvoren {

class SimpleConfig;

// Reads and writes keys of `config`, which must outlive the adapter.
class NetworkConfigAdapter final : public NetworkConfig {
 public:
  explicit NetworkConfigAdapter(SimpleConfig &config) : config_(config) {}

  json::Value get(std::string_view key) const override;
  bool set_key(std::string_view key, json::Value value, bool save) override;
  std::filesystem::path data_dir() const override;
  void update_fee_estimates(int target, int64_t fee_per_kb) override;
  void requested_fee_estimates() override;
  bool is_fee_estimates_update_required() const override;
  void set_mempool_fees(const FeeHistogram &histogram) override;
  json::Value fee_estimates_json() const override;
  json::Value mempool_fees_json() const override;

 private:
  SimpleConfig &config_;
};

// Hands the network's events to the process's event bus.
NetworkEventSink network_event_sink();

}  // namespace halvoren
