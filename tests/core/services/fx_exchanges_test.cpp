// Reading the price services' replies: every service's current prices and histories, exact
// decimals from the JSON text, and refusal of anything malformed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/foundations/decimal.h"
#include "core/foundations/json.h"
#include "core/services/fx_dates.h"
#include "core/services/fx_exchanges.h"

namespace halvoren {
namespace {

// Exercises the price-reply readers directly on JSON text: each service's request paths and
// settings, current prices, day-keyed histories, day-number conversion and single-price reading.
// rates_of and history_of parse the text and run a reader. They turn either a reader refusal or a
// parser failure into a string starting with "error: ", so every case table compares one string
// per row. texts renders a result map as CODE=text pairs, so one comparison checks both the set of
// keys and each decimal's exact text.
Decimal dec(const char *text) { return Decimal::from_string(text); }

// The prices as "CODE=text" items, so that the exact decimal text is compared (1.10 is
// not 1.1 here).
std::string texts(const std::map<std::string, Decimal> &rates) {
  std::string out;
  // std::map iterates in key order, so the pairs come out sorted by code. An empty map gives an
  // empty string, which is how the tables write "no prices".
  for (const auto &[key, rate] : rates) out += (out.empty() ? "" : " ") + key + "=" + rate.to_string();
  return out;
}

// What read_fx_rates makes of a reply: the prices, or "error: ..." for a refusal.
std::string rates_of(const std::string &name, const std::string &ccy, const std::string &reply) {
  // Both exception types are caught so that a bad reply yields a string instead of aborting the
  // test. The "not JSON" prefix tells a parser failure apart from a reader refusal in a failing
  // message.
  try {
    return texts(read_fx_rates(name, ccy, json::parse(reply)));
  } catch (const FxReplyError &e) {
    return std::string("error: ") + e.what();
  } catch (const json::JsonError &e) {
    return std::string("error: not JSON: ") + e.what();
  }
}

// Same shape as rates_of, but for read_fx_history. Its keys are dates, so texts lists them in date
// order, e.g. "2018-12-31=3.5 2019-01-01=4.25".
std::string history_of(const std::string &name, const std::string &reply) {
  try {
    return texts(read_fx_history(name, json::parse(reply)));
  } catch (const FxReplyError &e) {
    return std::string("error: ") + e.what();
  } catch (const json::JsonError &e) {
    return std::string("error: not JSON: ") + e.what();
  }
}

// An empty history path in a row marks a service with no history request. The count and sort
// checks below tie fx_exchange_names to exactly these six rows, in sorted order.
TEST(FxExchanges, RequestPathsAndSettings) {
  const struct {
    const char *name, *ccy, *ticker, *history, *setting;
  } cases[] = {
      {"BitcoinAverage", "EUR", "/indices/local/ticker/ZUNOEUR", "", "fx_url_bitcoinaverage"},
      {"Bittrex", "USD", "/api/v1.1/public/getticker?market=USD-ZUNO", "", "fx_url_bittrex"},
      {"Poloniex", "BTC", "/public?command=returnTicker", "", "fx_url_poloniex"},
      {"CoinMarketCap", "USD", "/v1/ticker/zuno/", "", "fx_url_coinmarketcap"},
      {"CoinCap", "USD", "/v2/rates/zuno/", "/v2/assets/zuno/history?interval=d1&limit=2000", "fx_url_coincap"},
      {"CoinGecko", "EUR", "/api/v3/coins/zuno", "/api/v3/coins/zuno/market_chart?vs_currency=EUR&days=max",
       "fx_url_coingecko"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fx_ticker_path(c.name, c.ccy), c.ticker) << c.name;
    EXPECT_EQ(fx_history_path(c.name, c.ccy), c.history) << c.name;
    EXPECT_EQ(fx_url_setting(c.name), c.setting) << c.name;
    // rfind from position 0 only matches at the start, so this is a prefix test on each default
    // URL.
    EXPECT_EQ(fx_default_url(c.name).rfind("https://", 0), 0u) << c.name;
  }
  EXPECT_EQ(fx_exchange_names().size(), std::size(cases));
  EXPECT_TRUE(std::is_sorted(fx_exchange_names().begin(), fx_exchange_names().end()));
  // A code goes into the URL: only letters and digits.
  EXPECT_THROW(fx_ticker_path("BitcoinAverage", "EUR/../x"), FxReplyError);
  EXPECT_THROW(fx_history_path("CoinGecko", "usd&days=1"), FxReplyError);
  // An unknown service is refused with the same exception as a bad code, not given an empty path.
  EXPECT_THROW(fx_ticker_path("NoSuchExchange", "USD"), FxReplyError);
  // Names are matched case-sensitively.
  EXPECT_FALSE(is_fx_exchange("coingecko"));
}

// The rows show, per service, which field is read and which codes come out. A failed status or an
// error object gives no prices rather than a refusal. Other markets in the same reply are ignored,
// and a null price is skipped. Lowercase keys come out as uppercase codes. A service may report a
// code other than the one asked: the Poloniex row asks EUR and gets BTC.
TEST(FxExchanges, CurrentPricesOfEveryService) {
  const struct {
    const char *name, *ccy, *reply, *rates;
  } cases[] = {
      {"BitcoinAverage", "EUR", R"({"last": 61.10, "ask": 62})", "EUR=61.10"},
      {"BitcoinAverage", "EUR", R"({"last": "61.10"})", "EUR=61.10"},
      {"Bittrex", "USD", R"({"success": true, "result": {"Last": 0.00012345678901234567}})",
       "USD=0.00012345678901234567"},
      {"Bittrex", "USD", R"({"success": false, "message": "INVALID_MARKET"})", ""},
      {"Poloniex", "EUR", R"({"BTC_ZUNO": {"last": "0.01234"}, "BTC_ETH": {"last": "0.05"}})", "BTC=0.01234"},
      {"CoinMarketCap", "USD", R"([{"price_usd": "70.5", "price_btc": "0.0071"}, {"price_usd": "1"}])",
       "BTC=0.0071 USD=70.5"},
      {"CoinMarketCap", "USD", R"({"error": "id not found"})", ""},
      {"CoinCap", "USD", R"({"data": {"id": "zuno", "rateUsd": "70.1234567890123456789"}})",
       "USD=70.1234567890123456789"},
      {"CoinGecko", "EUR",
       R"({"market_data": {"current_price": {"usd": 70.25, "eur": "64.5", "jpy": 10000, "xdr": null}}})",
       "EUR=64.5 JPY=10000 USD=70.25"},
      // Large but exact: no binary floating point on the way.
      {"CoinGecko", "USD", R"({"market_data": {"current_price": {"vnd": 1234567890123.456789}}})",
       "VND=1234567890123.456789"},
  };
  for (const auto &c : cases) EXPECT_EQ(rates_of(c.name, c.ccy, c.reply), c.rates) << c.name << " " << c.reply;
}

// Every row must be refused: words, non-finite or padded text, signed, boolean or list values,
// values out of range or too long, missing fields and wrong containers. In the CoinGecko "garbage"
// row one bad price among good ones refuses the whole reply, so no partial map survives.
TEST(FxExchanges, MalformedRepliesAreRefusedWhole) {
  const struct {
    const char *name, *reply;
  } cases[] = {
      {"BitcoinAverage", R"({"last": "sixty"})"},
      {"BitcoinAverage", R"({"last": "NaN"})"},
      {"BitcoinAverage", R"({"last": "Infinity"})"},
      {"BitcoinAverage", R"({"last": " 61"})"},
      {"BitcoinAverage", R"({"last": -1})"},
      {"BitcoinAverage", R"({"last": true})"},
      {"BitcoinAverage", R"({"last": [61]})"},
      {"BitcoinAverage", R"({"last": 1e400})"},
      {"BitcoinAverage", R"({"last": "1e30"})"},
      {"BitcoinAverage", R"({"last": 1e-400})"},
      {"BitcoinAverage", R"({"last": "123456789012345678901234567890123456789"})"},
      {"BitcoinAverage", R"({"price": 61})"},
      {"BitcoinAverage", R"([61])"},
      {"Bittrex", R"({"success": "true", "result": {"Last": 1}})"},
      {"Bittrex", R"({"success": true, "result": [1]})"},
      {"Bittrex", R"({"success": true})"},
      {"Poloniex", R"({"BTC_ZUNO": "0.01"})"},
      {"Poloniex", R"({})"},
      {"CoinMarketCap", R"([])"},
      {"CoinMarketCap", R"(["70"])"},
      {"CoinMarketCap", R"([{"price_usd": {"v": 1}, "price_btc": "0.1"}])"},
      {"CoinCap", R"({"data": "70"})"},
      {"CoinCap", R"({"data": {"rateUsd": "7O.1"}})"},
      {"CoinGecko", R"({"market_data": {"current_price": {"usd": 70, "eur": "garbage"}}})"},
      {"CoinGecko", R"({"market_data": {"current_price": [70]}})"},
      {"CoinGecko", R"({"market_data": null})"},
      {"CoinGecko", R"("hello")"},
  };
  for (const auto &c : cases) {
    const std::string result = rates_of(c.name, "USD", c.reply);
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << c.name << " " << c.reply << " -> " << result;
  }
}

// Each millisecond stamp is keyed by its UTC calendar day. The null price leaves 2019-01-02 out,
// and the extra market_caps key is ignored.
TEST(FxExchanges, HistoriesKeyPricesByUtcDay) {
  // 1546300800000 ms is 2019-01-01T00:00:00Z; one millisecond earlier is still 2018.
  EXPECT_EQ(history_of("CoinGecko", R"({"prices": [[1546300799999, 3.5], [1546300800000, "4.25"],
                                                  [1546387200000, null], [1546473600000, 5]],
                                       "market_caps": []})"),
            "2018-12-31=3.5 2019-01-01=4.25 2019-01-03=5");
  // A later entry of the same day wins.
  EXPECT_EQ(history_of("CoinGecko", R"({"prices": [[1546300800000, 1], [1546340000000, 2]]})"), "2019-01-01=2");
  EXPECT_EQ(history_of("CoinCap", R"({"data": [{"priceUsd": "70.10", "time": 1546300800000, "date": "x"},
                                               {"priceUsd": "71", "time": 1546387200000}]})"),
            "2019-01-01=70.10 2019-01-02=71");
  // An empty price list is an empty history, not a refusal.
  EXPECT_EQ(history_of("CoinGecko", R"({"prices": []})"), "");

  // Refused history shapes: pairs of the wrong length, stamps that are strings, fractional,
  // negative or too large, a price with a comma, an object instead of a list, a CoinCap entry
  // without time, and a history read for Bittrex, whose history path is empty.
  const struct {
    const char *name, *reply;
  } bad[] = {
      {"CoinGecko", R"({"prices": [[1546300800000]]})"},
      {"CoinGecko", R"({"prices": [[1546300800000, 1, 2]]})"},
      {"CoinGecko", R"({"prices": [["1546300800000", 1]]})"},
      {"CoinGecko", R"({"prices": [[1546300800000.5, 1]]})"},
      {"CoinGecko", R"({"prices": [[-1, 1]]})"},
      {"CoinGecko", R"({"prices": [[99999999999999999999999, 1]]})"},
      {"CoinGecko", R"({"prices": [[1546300800000, "1,5"]]})"},
      {"CoinGecko", R"({"prices": {"2019-01-01": 1}})"},
      {"CoinCap", R"({"data": [{"priceUsd": "70"}]})"},
      {"CoinCap", R"({"data": [{"priceUsd": false, "time": 1546300800000}]})"},
      {"Bittrex", R"({"prices": []})"},
  };
  for (const auto &c : bad) {
    const std::string result = history_of(c.name, c.reply);
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << c.name << " " << c.reply << " -> " << result;
  }
}

// Bittrex lists BTC yet gets no history currencies, and a service absent from the map gets an
// empty list.
TEST(FxExchanges, HistoryCurrencies) {
  const FxCurrencyMap currencies{{"CoinGecko", {"EUR", "USD"}}, {"CoinCap", {"USD"}}, {"Bittrex", {"BTC"}}};
  EXPECT_EQ(fx_history_ccys("CoinGecko", currencies), (std::vector<std::string>{"EUR", "USD"}));
  EXPECT_EQ(fx_history_ccys("CoinCap", currencies), (std::vector<std::string>{"USD"}));
  EXPECT_TRUE(fx_history_ccys("Bittrex", currencies).empty());
  EXPECT_TRUE(fx_history_ccys("CoinGecko", {}).empty());
}

// Day 0 is 1970-01-01. Only a real date in strict YYYY-MM-DD form from 1970 on is accepted: 29
// February of a non-leap year, month 0 or 13, unpadded fields, a trailing space, other separators
// and days before the epoch all give no value.
TEST(FxDates, DayNumbersAndUtcDates) {
  EXPECT_EQ(fx_day_number("1970-01-01"), 0);
  EXPECT_EQ(fx_day_number("2000-03-01"), 11017);
  EXPECT_EQ(fx_day_number("2024-02-29"), 19782);
  for (const char *bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "2024-1-01", "24-01-01",
                          "2024-01-01 ", "1969-12-31", "2024/01/01", "", "abcd-ef-gh"})
    EXPECT_FALSE(fx_day_number(bad)) << bad;
  // Every day number must read back unchanged after conversion to a date, up to 2932896.
  for (int64_t day : {0, 1, 59, 60, 11016, 11017, 19782, 2932896}) {
    const std::optional<std::string> date = fx_date_of_day(day);
    ASSERT_TRUE(date) << day;
    EXPECT_EQ(fx_day_number(*date), day) << *date;
  }
  EXPECT_EQ(fx_date_of_day(2932896), "9999-12-31");
  EXPECT_FALSE(fx_date_of_day(2932897));
  EXPECT_FALSE(fx_date_of_day(-1));
  EXPECT_EQ(fx_utc_date_of_ms(0), "1970-01-01");
  // 951782400000 ms lands on the leap day 2000-02-29.
  EXPECT_EQ(fx_utc_date_of_ms(951782400000), "2000-02-29");
  EXPECT_FALSE(fx_utc_date_of_ms(-1));
}

// An empty optional means JSON null, which the readers skip. A present but unusable value throws
// instead. String prices are decimals too, exponent form included, so "1e-3" equals 0.001, and
// zero is accepted.
TEST(FxExchanges, PricesAreExactAndFinite) {
  EXPECT_EQ(read_fx_price(json::parse("0.1"), "p")->to_string(), "0.1");
  EXPECT_EQ(*read_fx_price(json::parse("\"1e-3\""), "p"), dec("0.001"));
  EXPECT_EQ(*read_fx_price(json::parse("0"), "p"), dec("0"));
  EXPECT_FALSE(read_fx_price(json::parse("null"), "p"));
  for (const char *bad : {"\"\"", "\"-0.5\"", "\"inf\"", "\"0x10\"", "{}", "false"})
    EXPECT_THROW(read_fx_price(json::parse(bad), "p"), FxReplyError) << bad;
}

}  // namespace
}  // namespace halvoren
