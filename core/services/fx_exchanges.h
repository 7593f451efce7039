// The price services: where each one is asked for the current price of a ZUNO and for a
// history of daily prices, and how its replies are read.
//
// Every reply is untrusted: it is size-capped before it is read, every member is
// type-checked, and prices are exact decimals taken from the JSON text (a JSON number
// or a string holding a decimal number; anything else is refused, a null means "no
// price"). A malformed reply throws FxReplyError and gives no rate at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/decimal.h"
#include "core/foundations/json.h"

namespace halvoren {

// Currency code -> price of one ZUNO in it.
using FxRates = std::map<std::string, Decimal>;
// Date "YYYY-MM-DD" (UTC) -> price of one ZUNO on that day.
using FxDailyRates = std::map<std::string, Decimal>;
// Service name -> the currency codes it offers (currencies.json).
using FxCurrencyMap = std::map<std::string, std::vector<std::string>>;

// A history and the Unix time it was obtained.
struct FxHistory {
  FxDailyRates rates;
  int64_t time = 0;
};

// Largest replies read: a current-price ticker and a whole history.
inline constexpr size_t kMaxFxTickerReply = 256 * 1024;
inline constexpr size_t kMaxFxHistoryReply = 2 * 1024 * 1024;

inline constexpr std::string_view kDefaultFxExchange = "CoinGecko";

// A reply that is not what the service is known to send.
class FxReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GETs `url` and reads the body (at most `max_size` bytes) as JSON; throws on any failure.
using FxGetJson = std::function<boost::asio::awaitable<json::Value>(std::string url, size_t max_size)>;

// The service names, sorted.
const std::vector<std::string> &fx_exchange_names();
bool is_fx_exchange(std::string_view name);

// The setting that holds a service's API base URL ("fx_url_coingecko"), and its default,
// the service's public https host.
std::string fx_url_setting(std::string_view name);
std::string fx_default_url(std::string_view name);

// Path and query of the current-price request for `ccy` (empty: whatever the service
// lists by default). Throws FxReplyError for an unknown service and for a code that is
// not 0 to 10 ASCII letters and digits (it goes into the URL).
std::string fx_ticker_path(std::string_view name, std::string_view ccy);
// Path and query of the history request for `ccy`; empty when the service has none.
std::string fx_history_path(std::string_view name, std::string_view ccy);

// The prices in a current-price reply. Throws FxReplyError when the reply is malformed.
FxRates read_fx_rates(std::string_view name, std::string_view ccy, const json::Value &reply);
// The daily prices in a history reply; a later entry for the same day wins. Throws
// FxReplyError when the reply is malformed.
FxDailyRates read_fx_history(std::string_view name, const json::Value &reply);

// The currencies a service has a history for; `currencies` is the table of offered codes.
std::vector<std::string> fx_history_ccys(std::string_view name, const FxCurrencyMap &currencies);

// A price member: a JSON number or a decimal number in a string, not negative, below
// 10^18 and with at most 38 decimals, read exactly; none for null. Throws FxReplyError
// for anything else.
std::optional<Decimal> read_fx_price(const json::Value &value, std::string_view what);

// Asks service `name` at `base_url` for its current prices / its history for `ccy`.
// Failures (network, status, JSON, a malformed reply) throw; cancellation propagates.
boost::asio::awaitable<FxRates> fetch_fx_rates(std::string name, std::string base_url, std::string ccy, FxGetJson get);
boost::asio::awaitable<FxDailyRates> fetch_fx_history(std::string name, std::string base_url, std::string ccy,
                                                      FxGetJson get);

}  // namespace halvoren
