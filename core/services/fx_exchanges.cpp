/*
 * Describes each price service by name and default base URL, builds its request paths for current
 * prices and histories, and turns its JSON replies into exact decimal prices. Each public function
 * looks the name up in one sorted table and branches on it. The fetch coroutines join path
 * building, the size-capped GET passed in by the caller, and reply reading. Reading goes through
 * member helpers that type-check each step and throw FxReplyError naming the service, and every
 * price passes read_fx_price's bounds.
 */
#include "core/services/fx_exchanges.h"

#include "core/foundations/coroutine_frames.h"

#include <algorithm>
#include <utility>

#include "core/services/fx_dates.h"

namespace halvoren {

namespace {

struct Service {
  std::string_view name;
  std::string_view default_url;
};

// Sorted by name.
constexpr Service kServices[] = {
    {"BitcoinAverage", "https://apiv2.bitcoinaverage.com"},
    {"Bittrex", "https://bittrex.com"},
    {"CoinCap", "https://api.coincap.io"},
    {"CoinGecko", "https://api.coingecko.com"},
    {"CoinMarketCap", "https://api.coinmarketcap.com"},
    {"Poloniex", "https://poloniex.com"},
};

// Longer codes are refused before they go into a URL.
constexpr size_t kMaxCodeLength = 10;
// No currency prices a coin at 10^18 units, and no service quotes past 38 decimals.
const Decimal kMaxPrice(1, 18);
// Prices with an exponent below this are refused, which caps them at 38 decimals.
constexpr int32_t kMinPriceExponent = -38;

const Service *find_service(std::string_view name) {
  for (const Service &s : kServices)
    if (s.name == name) return &s;
  return nullptr;
}

// Unknown names throw here, so the functions that branch on the name never reach their final
// branch with one.
const Service &service(std::string_view name) {
  const Service *s = find_service(name);
  if (!s) throw FxReplyError("unknown exchange: " + std::string(name));
  return *s;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An empty code passes, since all_of holds on an empty range; the currency query uses it to ask
// for a service's default list.
bool is_url_safe_code(std::string_view ccy) {
  if (ccy.size() > kMaxCodeLength) return false;
  return std::all_of(ccy.begin(), ccy.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string checked_code(std::string_view ccy) {
  if (!is_url_safe_code(ccy)) throw FxReplyError("invalid currency code");
  return std::string(ccy);
}

[[noreturn]] void malformed(std::string_view name, std::string_view what) {
  throw FxReplyError(std::string(name) + " reply: " + std::string(what));
}

const json::Value &member(std::string_view name, const json::Value &object, std::string_view key) {
  if (!object.is_object()) malformed(name, "expected an object holding '" + std::string(key) + "'");
  const json::Value *v = object.find(key);
  if (!v) malformed(name, "no member '" + std::string(key) + "'");
  return *v;
}

const json::Value &object_member(std::string_view name, const json::Value &object, std::string_view key) {
  const json::Value &v = member(name, object, key);
  if (!v.is_object()) malformed(name, "'" + std::string(key) + "' is not an object");
  return v;
}

const json::Value &array_member(std::string_view name, const json::Value &object, std::string_view key) {
  const json::Value &v = member(name, object, key);
  if (!v.is_array()) malformed(name, "'" + std::string(key) + "' is not a list");
  return v;
}

// A null price adds nothing, so a service answering null for a currency simply omits it.
void put(FxRates &rates, std::string code, const std::optional<Decimal> &price) {
  if (price) rates[std::move(code)] = *price;
}

// A day stamp in milliseconds: an integral JSON number in the calendar's range.
std::string day_of_ms(std::string_view name, const json::Value &value) {
  if (!value.is_number()) malformed(name, "time is not a number");
  std::optional<std::string> date;
  try {
    const Decimal ms = value.as_decimal();
    // A fractional time, or one that to_int64 cannot hold (caught below), leaves date empty and is
    // reported as out of range.
    if (ms.is_integral()) date = fx_utc_date_of_ms(ms.to_int64());
  } catch (const std::exception &) {
    // too large for any calendar
  }
  if (!date) malformed(name, "time out of range");
  return *date;
}

void put_day(FxDailyRates &rates, std::string date, const std::optional<Decimal> &price) {
  // Assignment, so a later entry for the same day replaces an earlier one.
  if (price) rates[std::move(date)] = *price;
}

}  // namespace

const std::vector<std::string> &fx_exchange_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Service &s : kServices) out.emplace_back(s.name);
    return out;
  }();
  return names;
}

bool is_fx_exchange(std::string_view name) { return find_service(name) != nullptr; }

std::string fx_url_setting(std::string_view name) { return "fx_url_" + lower(name); }

std::string fx_default_url(std::string_view name) { return std::string(service(name).default_url); }

std::optional<Decimal> read_fx_price(const json::Value &value, std::string_view what) {
  if (value.is_null()) return std::nullopt;
  std::optional<Decimal> price;
  if (value.is_number()) {
    // A number that as_decimal cannot hold leaves price empty, and the check below then refuses it
    // as not a finite price.
    try {
      price = value.as_decimal();
    } catch (const json::JsonError &) {
      // past 38 digits: no price anyone quotes
    }
  } else if (value.is_string()) {
    // Text that Decimal::parse cannot read as a finite number is refused by the check below.
    price = Decimal::parse(value.as_string());
  } else {
    throw FxReplyError(std::string(what) + " is neither a number nor a numeric text");
  }
  if (!price || !price->is_finite() || price->is_negative())
    throw FxReplyError(std::string(what) + " is not a finite price");
  // Exponents are kept as sent: bound them, so that "1e400" cannot make a 400-digit text.
  if (*price >= kMaxPrice || price->exponent() < kMinPriceExponent)
    throw FxReplyError(std::string(what) + " is out of range");
  return price;
}

std::string fx_ticker_path(std::string_view name, std::string_view ccy) {
  // The code is checked for every service, even those whose path ignores it, so a bad code fails
  // the same way everywhere.
  const std::string code = checked_code(ccy);
  const std::string_view n = service(name).name;
  if (n == "BitcoinAverage") return "/indices/local/ticker/ZUNO" + code;
  if (n == "Bittrex") return "/api/v1.1/public/getticker?market=" + code + "-ZUNO";
  if (n == "Poloniex") return "/public?command=returnTicker";
  if (n == "CoinMarketCap") return "/v1/ticker/zuno/";
  if (n == "CoinCap") return "/v2/rates/zuno/";
  // Reached only by CoinGecko, because service() has already refused unknown names.
  return "/api/v3/coins/zuno";  // CoinGecko
}

std::string fx_history_path(std::string_view name, std::string_view ccy) {
  const std::string code = checked_code(ccy);
  const std::string_view n = service(name).name;
  // CoinCap's history is in USD only, so the code is checked but not used; fx_history_ccys matches
  // this.
  if (n == "CoinCap") return "/v2/assets/zuno/history?interval=d1&limit=2000";
  if (n == "CoinGecko") return "/api/v3/coins/zuno/market_chart?vs_currency=" + code + "&days=max";
  return {};
}

FxRates read_fx_rates(std::string_view name, std::string_view ccy, const json::Value &reply) {
  const std::string_view n = service(name).name;
  FxRates rates;
  if (n == "BitcoinAverage") {
    // These two services quote only the requested currency, so the price is stored under the code
    // as it was asked.
    put(rates, std::string(ccy), read_fx_price(member(n, reply, "last"), "last"));
  } else if (n == "Bittrex") {
    const json::Value &success = member(n, reply, "success");
    if (!success.is_bool()) malformed(n, "'success' is not true or false");
    // A false success gives no prices instead of an error.
    if (success.as_bool()) {
      const json::Value &result = object_member(n, reply, "result");
      put(rates, std::string(ccy), read_fx_price(member(n, result, "Last"), "Last"));
    }
  } else if (n == "Poloniex") {
    const json::Value &ticker = object_member(n, reply, "BTC_ZUNO");
    put(rates, "BTC", read_fx_price(member(n, ticker, "last"), "last"));
  } else if (n == "CoinMarketCap") {
    // A reply that is not a list gives no prices; an empty list is treated as malformed.
    if (!reply.is_array()) return rates;
    if (reply.size() == 0) malformed(n, "empty list");
    const json::Value &first = reply.at(0);
    put(rates, "USD", read_fx_price(member(n, first, "price_usd"), "price_usd"));
    put(rates, "BTC", read_fx_price(member(n, first, "price_btc"), "price_btc"));
  } else if (n == "CoinCap") {
    const json::Value &data = object_member(n, reply, "data");
    put(rates, "USD", read_fx_price(member(n, data, "rateUsd"), "rateUsd"));
  } else {  // CoinGecko
    const json::Value &prices = object_member(n, object_member(n, reply, "market_data"), "current_price");
    // Codes are upper-cased to match the other services, and each code names its price in any
    // error.
    for (const auto &[code, price] : prices.as_object()) put(rates, upper(code), read_fx_price(price, code));
  }
  return rates;
}

FxDailyRates read_fx_history(std::string_view name, const json::Value &reply) {
  const std::string_view n = service(name).name;
  FxDailyRates rates;
  if (n == "CoinCap") {
    for (const json::Value &entry : array_member(n, reply, "data").as_array())
      put_day(rates, day_of_ms(n, member(n, entry, "time")), read_fx_price(member(n, entry, "priceUsd"), "priceUsd"));
  } else if (n == "CoinGecko") {
    for (const json::Value &entry : array_member(n, reply, "prices").as_array()) {
      // Each entry must be exactly [time in ms, price]; the time becomes a UTC day.
      if (!entry.is_array() || entry.size() != 2) malformed(n, "a price is not a [time, price] pair");
      put_day(rates, day_of_ms(n, entry.at(0)), read_fx_price(entry.at(1), "price"));
    }
  } else {
    malformed(n, "the service has no history");
  }
  return rates;
}

// Any other name, including an unknown one, has no history and gets an empty list without
// throwing.
std::vector<std::string> fx_history_ccys(std::string_view name, const FxCurrencyMap &currencies) {
  if (name == "CoinCap") return {"USD"};
  if (name == "CoinGecko") {
    // CoinGecko's history currencies are the codes the table lists for it; with no entry there are
    // none.
    const auto it = currencies.find("CoinGecko");
    if (it != currencies.end()) return it->second;
  }
  return {};
}

boost::asio::awaitable<FxRates> fetch_fx_rates(std::string name, std::string base_url, std::string ccy, FxGetJson get) {
  const std::string url = base_url + fx_ticker_path(name, ccy);
  const json::Value reply = co_await get(url, kMaxFxTickerReply);
  co_return read_fx_rates(name, ccy, reply);
}

boost::asio::awaitable<FxDailyRates> fetch_fx_history(std::string name, std::string base_url, std::string ccy,
                                                      FxGetJson get) {
  const std::string path = fx_history_path(name, ccy);
  // Services without a history fail here, before any request is sent.
  if (path.empty()) throw FxReplyError(name + " has no history");
  const std::string url = base_url + path;
  const json::Value reply = co_await get(url, kMaxFxHistoryReply);
  co_return read_fx_history(name, reply);
}

}  // namespace halvoren
