// What the network manager needs from the layers above it: the configuration store,
// the event bus, and the peer network and masternode list it starts and stops with
// itself. The shell implements these; the network never includes its headers.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/json.h"
#include "core/network/server_requests.h"

namespace halvoren {

// The configuration keys the network reads and writes, and the fee information the
// wallet's fee policy keeps. Callable from any thread.
class NetworkConfig {
 public:
  virtual ~NetworkConfig() = default;
  // The value of `key`; null when unset.
  virtual json::Value get(std::string_view key) const = 0;
  // False when the key could not be changed (it was fixed on the command line).
  virtual bool set_key(std::string_view key, json::Value value, bool save) = 0;
  // The selected chain's data directory.
  virtual std::filesystem::path data_dir() const = 0;

  virtual void update_fee_estimates(int target, int64_t fee_per_kb) = 0;
  // Fee information was asked for now.
  virtual void requested_fee_estimates() = 0;
  // Whether fee information was last asked for more than a minute ago.
  virtual bool is_fee_estimates_update_required() const = 0;
  virtual void set_mempool_fees(const FeeHistogram &histogram) = 0;
  // {target: mivs per kB} and the histogram's [[rate, size], ...], for events.
  virtual json::Value fee_estimates_json() const = 0;
  virtual json::Value mempool_fees_json() const = 0;
};

// A setting read as a flag: a boolean, 0/1, or the texts "true"/"false"/"1"/"0";
// anything else gives `default_value`.
bool config_flag(const NetworkConfig &config, std::string_view key, bool default_value);
// A setting that holds a text; none otherwise.
std::optional<std::string> config_text(const NetworkConfig &config, std::string_view key);

// Hands an event with its arguments to the event bus. Callable from any thread.
using NetworkEventSink = std::function<void(const std::string &event, std::vector<std::any> args)>;

// The peer network, started and stopped with the index-server network.
class PeerNetworkCompanion {
 public:
  virtual ~PeerNetworkCompanion() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The proxy or the peer settings may have changed.
  virtual void parameters_changed() = 0;
};

}  // namespace halvoren
