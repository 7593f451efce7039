// The exchange-rate service: keeps the current price of a ZUNO in the user's currency
// from the chosen price service, and, when the history shows fiat values, a history of
// daily prices (cached on disk), and formats fiat amounts.
//
// run() is the service's job on the event loop; the rest may be called from any thread.
// Readers (rates, values, texts) answer from memory under a mutex and never wait for the
// network, so the wallet may call them while holding its locks. Events go to the sink
// given at construction: "on_quotes" after every attempt to update the current prices
// and after a change of currency, "on_history" when a history was loaded or fetched.
//
// Settings: use_exchange_rate (rates enabled; default false), currency ("USD"),
// use_exchange ("CoinGecko"), history_rates (unset: false), history_rates_capital_gains,
// fiat_address, fiat_bypass_tor (fetch straight, not through the proxy, when the proxy is
// a Tor client), and fx_url_<service in lower case> (the service's API base URL).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/foundations/decimal.h"
#include "core/foundations/logging.h"
#include "core/network/network_config.h"
#include "core/services/fx_exchanges.h"
#include "core/services/fx_http.h"
#include "core/shell/fiat_service.h"

namespace halvoren {

class AsyncSignal;

struct FxSettings {
  NetworkEventSink events{};
  // Where currencies.json is read, and written when it had to be rebuilt; empty: the
  // program's chaindata folder.
  std::filesystem::path currencies_dir{};
  // The longest wait between two updates of the current prices.
  std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(150);
  // How long all services together may take to list their currencies.
  std::chrono::steady_clock::duration currencies_limit = std::chrono::seconds(10);
  std::chrono::milliseconds request_timeout = kFxRequestTimeout;
  // Unix time in seconds; unset: the system clock.
  std::function<int64_t()> now{};
  // Lines for the user while currencies.json is rebuilt; unset: standard output.
  std::function<void(const std::string &)> print{};
};

// A history older than this is fetched again.
inline constexpr int64_t kFxHistoryMaxAge = 86400;

class FxThread final : public FiatService {
 public:
  // Reads currencies.json and the settings, selects the configured service (reading its
  // cached history for the currency) and raises the update signal. `config` must outlive
  // the service.
  FxThread(NetworkConfig &config, FxHttp http, FxSettings settings = {});
  ~FxThread() override;
  FxThread(const FxThread &) = delete;
  FxThread &operator=(const FxThread &) = delete;

  // The job, on the event loop, until cancelled: rebuilds currencies.json when it was
  // missing, then waits for the update signal at most poll_interval; when it came, brings
  // the history up to date if it is shown; then, when rates are enabled, updates the
  // current prices. Histories are fetched beside it. At most one run() at a time; it
  // must have ended before the service is destroyed.
  boost::asio::awaitable<void> run() override;

  // The network's "proxy_set": the next requests use the new proxy.
  void on_proxy_set() override;
  // Raises the update signal.
  void trigger_update();
  void on_setting_changed(const std::string &key) override;

  bool is_enabled() const override;
  void set_enabled(bool enabled);
  std::string get_currency() const override;
  void set_currency(const std::string &code);
  // The configured service name (not checked).
  std::string config_exchange() const;
  // The service in use.
  std::string exchange_name() const override;
  // Selects a service; an unknown name selects CoinGecko.
  void set_exchange(const std::string &name);
  // The history_rates setting; none when unset and `allow_none`.
  std::optional<bool> get_history_config(bool allow_none = false) const;
  void set_history_config(bool enabled);
  bool get_history_capital_gains_config() const override;
  void set_history_capital_gains_config(bool enabled);
  bool get_fiat_address_config() const;
  void set_fiat_address_config(bool enabled);
  // Rates enabled, the history wanted, and a history of the currency from the service.
  bool show_history() const override;

  // The current price in the selected currency; NaN when disabled or unknown.
  Decimal exchange_rate() const override;
  int ccy_precision() const override;

  // The value of `mivs` at the current price ("1,234.56"); "" without a price.
  std::string format_amount(std::optional<int64_t> mivs) const;
  // The same followed by " " and the currency code.
  std::string format_amount_and_units(std::optional<int64_t> mivs) const;
  // " 1 <unit>~<value of one unit> <code>", or "  (No FX rate available)". One unit is
  // 10^decimal_point mivs.
  std::string get_fiat_status_text(int64_t mivs, std::string_view unit_name, int decimal_point) const;

  // mivs / COIN * rate; NaN for no amount.
  Decimal fiat_value(std::optional<int64_t> mivs, const Decimal &rate) const;
  std::string value_str(std::optional<int64_t> mivs, const Decimal &rate) const override;
  // "No data" for NaN; else rounded to the currency's precision, with thousands separators.
  std::string format_fiat(const Decimal &value) const;
  std::string ccy_amount_str(const Decimal &amount, bool commas) const;
  std::string remove_thousands_separator(std::string_view text) const override;

  // The history's price on `date` ("YYYY-MM-DD"); without one, the current price when the
  // date is at most two days before today (history_used_spot() then becomes true);
  // else NaN. NaN for an empty date.
  Decimal history_rate(const std::string &date) const override;
  Decimal historical_value(std::optional<int64_t> mivs, const std::string &date) const;
  std::string historical_value_str(std::optional<int64_t> mivs, const std::string &date) const;
  using FiatRates::timestamp_rate;
  bool history_used_spot() const { return history_used_spot_; }

  // The current prices and the history in memory, as last received.
  FxRates quotes() const;
  std::optional<FxHistory> history(const std::string &code) const;
  // The currencies table in use.
  FxCurrencyMap currencies() const;

  // Sorted codes offered by any service (with `history`: that some service has a
  // history for), from the process's currencies table.
  static std::vector<std::string> get_currencies(bool history);
  static std::vector<std::string> get_exchanges_by_ccy(std::string_view code, bool history);

 private:
  struct Wake;
  struct RunScope;

  int64_t now() const;
  std::string base_url(const std::string &exchange) const;
  std::vector<std::string> history_ccys() const;
  void emit(const std::string &event) const;
  FxGetJson json_getter();
  boost::asio::awaitable<json::Value> get_json(std::string url, size_t max_size);
  boost::asio::awaitable<FxSend> choose_sender();

  void load_currencies();
  boost::asio::awaitable<void> rebuild_currencies();
  boost::asio::awaitable<bool> wait_for_update(boost::asio::steady_timer &timer);
  boost::asio::awaitable<void> quote_loop(boost::asio::steady_timer &timer);
  boost::asio::awaitable<void> history_loop(AsyncSignal &signal);
  boost::asio::awaitable<void> update_quotes();
  boost::asio::awaitable<void> fetch_history(std::string code);

  // Reads the cached history of `code` for the current service into memory; on the loop
  // or not.
  std::optional<FxHistory> read_historical_rates(const std::string &code);
  // On the loop: loads the cached history, and queues a fetch when it is missing or old.
  void get_historical_rates(const std::string &code);

  NetworkConfig &config_;
  FxHttp http_;
  FxSettings settings_;
  Logger logger_;
  std::filesystem::path currencies_file_;
  std::filesystem::path cache_dir_;
  std::shared_ptr<Wake> wake_;

  mutable std::mutex mutex_;
  std::string ccy_;
  std::string exchange_;
  uint64_t exchange_generation_ = 0;
  FxRates quotes_;
  std::map<std::string, FxHistory> history_;
  FxCurrencyMap currencies_;
  bool currencies_ready_ = false;
  std::optional<bool> proxy_is_tor_;
  uint64_t proxy_generation_ = 0;
  mutable std::atomic<bool> history_used_spot_{false};

  // On the loop only, while run() runs.
  AsyncSignal *history_signal_ = nullptr;
  std::vector<std::string> history_queue_;
  std::set<std::string> history_pending_;
};

}  // namespace halvoren
