// The table of currencies each price service offers, currencies.json in the program's
// data folder: {"<service>": ["AUD", "BTC", ...], ...}. When the file is missing the
// table is rebuilt by asking every service for its current prices, and saved unless
// the folder is read-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/services/fx_exchanges.h"

namespace halvoren {

inline constexpr std::string_view kFxCurrenciesFile = "currencies.json";
// The file is small; anything larger is not ours.
inline constexpr size_t kMaxFxCurrenciesFile = 1024 * 1024;

// The table in `file`; none when the file is missing. Throws FxReplyError when it cannot
// be read or is not an object of lists of texts.
std::optional<FxCurrencyMap> read_fx_currencies(const std::filesystem::path &file);
// The table as currencies.json holds it: indent 4, keys sorted.
std::string dump_fx_currencies(const FxCurrencyMap &currencies);

// Whether files may be written into `folder`: it exists, the process may write to it,
// and it has a write permission bit (a folder made read-only counts as such even for
// the superuser).
bool fx_folder_is_writable(const std::filesystem::path &folder);

// The codes a current-price reply offers: the three-letter keys with a price, sorted.
std::vector<std::string> fx_offered_codes(const FxRates &rates);

// Asks every service at once for its current prices (in no particular currency) and
// returns the codes each offers; services that fail or have not answered within `limit`
// are left out. `base_url` gives each service's base URL; `print` receives
// "<service> ok" or "<service> error" for each.
boost::asio::awaitable<FxCurrencyMap> query_fx_currencies(std::function<std::string(const std::string &)> base_url,
                                                          FxGetJson get, std::function<void(const std::string &)> print,
                                                          std::chrono::steady_clock::duration limit);

// The table the whole process uses (for the static lookups of FxThread). Thread-safe.
FxCurrencyMap fx_currency_table();
void set_fx_currency_table(FxCurrencyMap currencies);

// Sorted codes offered by any service in `currencies`, or with `history`, the codes some
// service listed there has a history for.
std::vector<std::string> fx_currencies_offered(const FxCurrencyMap &currencies, bool history);
// Sorted names of the services in `currencies` that offer `ccy` (with `history`: that
// have a history for it).
std::vector<std::string> fx_exchanges_for(const FxCurrencyMap &currencies, std::string_view ccy, bool history);

}  // namespace halvoren
