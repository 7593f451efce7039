// The exchange-rate service as the daemon and the commands see it. The service itself
// lives above the shell; shell_services.h says how the shell gets one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/network/network_config.h"
#include "core/wallet/fiat_rates.h"

namespace halvoren {

class Network;

class FiatService : public FiatRates {
 public:
  // The service's job on the event loop, until cancelled.
  virtual boost::asio::awaitable<void> run() = 0;
  // The network's proxy changed.
  virtual void on_proxy_set() = 0;
  // The user changed the setting `key` (setconfig): a new currency or price service is
  // taken at once, and turning rates or the history on asks for them at once.
  virtual void on_setting_changed(const std::string &key) = 0;
  // Rates enabled by the user (use_exchange_rate).
  virtual bool is_enabled() const = 0;
  // The price service in use.
  virtual std::string exchange_name() const = 0;
  // Rates enabled, the history wanted, and a history of the currency from the service.
  virtual bool show_history() const = 0;
  // The value of `mivs` at `rate` in the currency's precision with thousands separators;
  // "No data" without a rate.
  virtual std::string value_str(std::optional<int64_t> mivs, const Decimal &rate) const = 0;
};

struct FiatServiceSetup {
  NetworkConfig *config = nullptr;  // outlives the service
  // The network whose proxy the service's requests go through; null: straight.
  Network *network = nullptr;
  NetworkEventSink events{};
};

}  // namespace halvoren
