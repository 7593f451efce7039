// The exchange-rate service against canned price services on loopback: current prices
// of every service, histories and their cache, the values and texts shown, services that
// fail or lie, the Tor bypass, and the rebuilding of currencies.json.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/coroutine_frames.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/network/http_client.h"
#include "core/network/network_config.h"
#include "core/services/fx_currencies.h"
#include "core/services/fx_history_cache.h"
#include "core/services/fx_thread.h"
#include "core/wallet/fiat_rates.h"
#include "support/http_test_server.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::TempDir;

// Runs FxThread on the test's own io_context, with every service's URL setting aimed at one
// loopback HttpTestServer whose routes give canned replies. The fixture writes a small
// currencies.json into a temporary program folder and keeps settings in a MemoryConfig. An
// EventLog counts the service's events, and tests wait on those counts (on_quotes, on_history)
// rather than on time. run_until spawns the run coroutine once and drives the loop in 10 ms
// slices. stop cancels the coroutine and must come before the FxThread is destroyed. kDay is one
// day in seconds.
constexpr int64_t kDay = 86400;

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Milliseconds of noon UTC on a date, as the services stamp their histories.
std::string noon_ms(const std::string &date) {
  // 1970-01-01 is day 0; the services' stamps are in milliseconds.
  const int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
  // timegm reads the fields as UTC, so the result does not depend on the machine's zone. For
  // example, 2019-01-01 gives 1546344000 s, then ×1000 for the milliseconds the replies carry.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  return std::to_string(static_cast<int64_t>(timegm(&tm)) * 1000);
}

// Settings in a map instead of a file. get returns a null json::Value for an unset key, which the
// service takes as unset. set_key also records each key written with save set, so tests can check
// what the service persisted. The fee members are empty stubs. A mutex guards everything because
// one test reads from another thread.
class MemoryConfig final : public NetworkConfig {
 public:
  explicit MemoryConfig(fs::path dir) : dir_(std::move(dir)) {}
  json::Value get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::string(key));
    return it == values_.end() ? json::Value() : it->second;
  }
  bool set_key(std::string_view key, json::Value value, bool save) override {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    if (save) saved_.emplace_back(key);
    return true;
  }
  fs::path data_dir() const override { return dir_; }
  void update_fee_estimates(int, int64_t) override {}
  void requested_fee_estimates() override {}
  bool is_fee_estimates_update_required() const override { return false; }
  void set_mempool_fees(const FeeHistogram &) override {}
  json::Value fee_estimates_json() const override { return json::Object{}; }
  json::Value mempool_fees_json() const override { return json::Array{}; }

  std::vector<std::string> saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  mutable std::mutex mutex_;
  fs::path dir_;
  std::map<std::string, json::Value> values_;
  std::vector<std::string> saved_;
};

class EventLog {
 public:
  // Only event names are counted; arguments are dropped. The sink captures this, so the log must
  // outlive the service; TearDown destroys the service first.
  NetworkEventSink sink() {
    return [this](const std::string &event, std::vector<std::any>) {
      std::lock_guard lock(mutex_);
      ++counts_[event];
    };
  }
  void reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }
  int count(const std::string &event) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(event);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

// A canned reply that a test may change while the service runs.
class CannedReply {
 public:
  explicit CannedReply(HttpTestReply reply = {}) : reply_(std::move(reply)) {}
  void set(HttpTestReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // The reply is copied out under the lock on each request, so set can switch between good and bad
  // replies while the server is answering.
  HttpTestServer::Handler handler() {
    return [this](const HttpTestRequest &) {
      std::lock_guard lock(mutex_);
      return reply_;
    };
  }

 private:
  std::mutex mutex_;
  HttpTestReply reply_;
};

HttpTestReply json_reply(std::string body) { return {200, "application/json", std::move(body)}; }

std::string gecko_ticker(const std::string &prices) {
  return R"({"id": "zuno", "market_data": {"current_price": )" + prices + "}}";
}

// Read at start in place of asking every service. show_history, get_currencies and
// get_exchanges_by_ccy below depend on these lists.
const char *const kTestCurrencies = R"({"BitcoinAverage": ["EUR", "USD"], "Bittrex": ["BTC", "USD"],
  "CoinCap": ["USD"], "CoinGecko": ["BTC", "CHF", "EUR", "JPY", "USD", "ZZZ"], "CoinMarketCap": ["BTC", "USD"],
  "Poloniex": ["BTC"]})";

// proxy_is_tor must return an awaitable, so a plain bool is wrapped.
asio::awaitable<bool> answer(bool value) { co_return value; }

// A service on a test's own loop, talking to one loopback server.
class FxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::put(program_.path() / "currencies.json", kTestCurrencies);
    // Every service points at the shared server, so whichever one is chosen hits the routes a test
    // sets. Writing without save keeps config_.saved() to what the service itself persists.
    for (const std::string &name : fx_exchange_names()) config_.set_key(fx_url_setting(name), server_.url(""), false);
    config_.set_key("use_exchange_rate", true, false);
  }

  void TearDown() override {
    // The spawned coroutine refers to fx_, so it is cancelled and given loop time to finish before
    // the object is destroyed.
    stop();
    fx_.reset();
  }

  FxSettings settings() {
    FxSettings s;
    s.events = events_.sink();
    s.currencies_dir = program_.path();
    s.print = [this](const std::string &line) {
      std::lock_guard lock(print_mutex_);
      printed_.push_back(line);
    };
    return s;
  }

  FxThread &make(FxHttp http = {}) { return make_with(std::move(http), settings()); }
  FxThread &make_with(FxHttp http, FxSettings s) {
    fx_ = std::make_unique<FxThread>(config_, std::move(http), std::move(s));
    return *fx_;
  }

  // Starts the job (once) and runs the loop until `done` holds or 10 s pass.
  bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = 10s) {
    // Spawned on the first call only; later calls just drive the loop further. The bound slot lets
    // stop_ cancel it.
    if (!started_) {
      started_ = true;
      asio::co_spawn(io_, fx_->run(), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    }
    // A timeout returns false instead of failing, so callers wrap the call in ASSERT_TRUE where it
    // must succeed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // run_for leaves the context stopped once it runs out of work, and a stopped context does
      // not run again until restarted.
      io_.restart();
      io_.run_for(10ms);
    }
    return true;
  }
  // Runs the loop for a while whatever happens.
  void run_for(std::chrono::milliseconds time) {
    // The condition never holds, so the full time always runs, and the false returned is ignored.
    run_until([] { return false; }, time);
  }
  // Cancels the job and lets it end.
  void stop() {
    if (!started_) return;
    stop_.emit(asio::cancellation_type::terminal);
    io_.restart();
    io_.run_for(200ms);
    // Cleared so that the next FxThread made by the same test gets its own run spawned.
    started_ = false;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const HttpTestRequest &r : server_.requests()) out.push_back(r.target);
    return out;
  }
  int quotes_seen() const { return events_.count("on_quotes"); }
  int histories_seen() const { return events_.count("on_history"); }
  // Waits for the next "on_quotes" after `trigger` ran.
  bool next_quotes(const std::function<void()> &trigger) {
    // Counted before the trigger, since some triggers such as set_currency send on_quotes at once;
    // counting afterwards would miss it.
    const int before = quotes_seen();
    trigger();
    return run_until([&] { return quotes_seen() > before; });
  }

  // One cache file per service and currency under the data folder, e.g. cache/CoinGecko_EUR.
  fs::path cache_file(const std::string &name) const { return data_.path() / "cache" / name; }

  TempDir data_, program_;
  MemoryConfig config_{data_.path()};
  HttpTestServer server_;
  EventLog events_;
  std::mutex print_mutex_;
  std::vector<std::string> printed_;
  std::unique_ptr<FxThread> fx_;
  asio::io_context io_;
  asio::cancellation_signal stop_;
  bool started_ = false;
};

// Each row gets its own server with a single route, so exactly one request can be counted. A route
// is given as a path without its query, while target holds the full request line target, query
// included.
TEST_F(FxFixture, CurrentPricesFromEveryService) {
  const struct {
    const char *exchange, *ccy, *path, *target, *reply, *rate;
  } cases[] = {
      {"BitcoinAverage", "EUR", "/indices/local/ticker/ZUNOEUR", "/indices/local/ticker/ZUNOEUR", R"({"last": 61.10})",
       "61.10"},
      {"Bittrex", "USD", "/api/v1.1/public/getticker", "/api/v1.1/public/getticker?market=USD-ZUNO",
       R"({"success": true, "message": "", "result": {"Bid": 1, "Ask": 2, "Last": "70.00000001"}})", "70.00000001"},
      {"Poloniex", "BTC", "/public", "/public?command=returnTicker", R"({"BTC_ZUNO": {"last": "0.00712345"}})",
       "0.00712345"},
      {"CoinMarketCap", "USD", "/v1/ticker/zuno/", "/v1/ticker/zuno/",
       R"([{"id": "zuno", "price_usd": "70.1", "price_btc": "0.0071"}])", "70.1"},
      {"CoinCap", "USD", "/v2/rates/zuno/", "/v2/rates/zuno/", R"({"data": {"rateUsd": "70.123456789012345"}})",
       "70.123456789012345"},
      {"CoinGecko", "CHF", "/api/v3/coins/zuno", "/api/v3/coins/zuno", R"({"market_data": {"current_price":
       {"usd": 70.5, "chf": 0.30000000000000004}}})",
       "0.30000000000000004"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.exchange);
    HttpTestServer server;
    server.route(c.path, json_reply(c.reply));
    config_.set_key(fx_url_setting(c.exchange), server.url("/"), false);  // a trailing "/" is dropped
    config_.set_key("use_exchange", c.exchange, false);
    config_.set_key("currency", c.ccy, false);
    FxThread &fx = make();
    EXPECT_EQ(fx.exchange_name(), c.exchange);
    ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
    // The rate keeps the reply's exact text: 61.10 keeps its trailing zero, and
    // 0.30000000000000004 is not rounded as a double would be.
    EXPECT_EQ(fx.exchange_rate().to_string(), c.rate);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.target);
    EXPECT_EQ(server.requests()[0].method, "GET");
    // A fresh FxThread per row, so the old one is cancelled and destroyed and the counts cleared
    // before the next row waits for quotes_seen() > 0.
    stop();
    fx_.reset();
    events_.reset();
  }
}

TEST_F(FxFixture, DisabledRatesMakeNoRequestAndEnablingUpdatesAtOnce) {
  config_.set_key("use_exchange_rate", json::Value(), false);  // unset: disabled
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"usd": "70.25"})")));
  FxThread &fx = make();
  EXPECT_FALSE(fx.is_enabled());
  run_for(300ms);
  EXPECT_TRUE(targets().empty());
  EXPECT_EQ(quotes_seen(), 0);
  EXPECT_TRUE(fx.exchange_rate().is_nan());

  // The poll is 150 s away: only the signal of enabling makes the update come now.
  ASSERT_TRUE(next_quotes([&] { fx.set_enabled(true); }));
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v3/coins/zuno"});
  EXPECT_EQ(fx.exchange_rate(), Decimal::from_string("70.25"));
  // Enabling is stored in the settings as true.
  EXPECT_EQ(config_.get("use_exchange_rate"), json::Value(true));

  // Disabled again: the rate is no longer shown and nothing more is asked.
  fx.set_enabled(false);
  EXPECT_TRUE(fx.exchange_rate().is_nan());
  // Amounts are in base units, 100000000 per coin. With rates off the text is empty rather than a
  // number.
  EXPECT_EQ(fx.format_amount(100000000), "");
  run_for(200ms);
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(FxFixture, AmountsShowTheCurrencysDecimals) {
  server_.route(
      "/api/v3/coins/zuno",
      json_reply(gecko_ticker(R"({"jpy": 10000, "btc": "0.00123456789", "zzz": "70.125", "usd": "1234.5"})")));
  FxThread &fx = make();
  ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
  EXPECT_EQ(fx.get_currency(), "USD");
  // 1000000000 base units are 10 coins; ×1234.5 gives 12,345.00 with USD's 2 decimals.
  EXPECT_EQ(fx.format_amount(1000000000), "12,345.00");

  const struct {
    const char *ccy;
    int precision;
    const char *amount;  // of 1.5 ZUNO
    const char *status;  // of one mZUNO
  } cases[] = {
      {"JPY", 0, "15,000", " 1 mZUNO~10 JPY"},
      {"BTC", 8, "0.00185185", " 1 mZUNO~0.00000123 BTC"},
      {"ZZZ", 2, "105.19", " 1 mZUNO~0.07 ZZZ"},
  };
  // 1.5 coins: JPY 1.5×10000 = 15,000 at 0 places, BTC 1.5×0.00123456789 = 0.001851851835 →
  // 0.00185185, ZZZ 1.5×70.125 = 105.1875 → 105.19 at the default 2. For one mZUNO (0.001 coin):
  // 10 JPY, 0.00000123456789 → 0.00000123 BTC, and 0.070125 → 0.07 ZZZ.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ccy);
    const int before = quotes_seen();
    fx.set_currency(c.ccy);
    EXPECT_EQ(quotes_seen(), before + 1);  // a change of currency is announced at once
    EXPECT_EQ(fx.ccy_precision(), c.precision);
    EXPECT_EQ(fx.format_amount(150000000), c.amount);
    EXPECT_EQ(fx.format_amount_and_units(150000000), std::string(c.amount) + " " + c.ccy);
    EXPECT_EQ(fx.get_fiat_status_text(0, "mZUNO", 5), c.status);
  }
  EXPECT_EQ(config_.get("currency"), json::Value("ZZZ"));
  EXPECT_EQ(fx.get_fiat_status_text(0, "ZUNO", 8), " 1 ZUNO~70.12 ZZZ");  // 70.125, half to even
  // -2.5 coins × 1000 = -2,500.00, with the sign outside the grouping.
  EXPECT_EQ(fx.value_str(-250000000, Decimal::from_string("1000")), "-2,500.00");
  // A NaN value and a missing amount both end in NaN, which format_fiat shows as "No data".
  EXPECT_EQ(fx.format_fiat(Decimal::nan()), "No data");
  EXPECT_TRUE(fx.fiat_value(std::nullopt, Decimal(1)).is_nan());
  EXPECT_EQ(fx.remove_thousands_separator("1,234.50"), "1234.50");

  // A currency the service does not quote has no rate.
  fx.set_currency("EUR");
  EXPECT_TRUE(fx.exchange_rate().is_nan());
  EXPECT_EQ(fx.format_amount(150000000), "");
  EXPECT_EQ(fx.format_amount_and_units(150000000), "");
  EXPECT_EQ(fx.get_fiat_status_text(0, "ZUNO", 8), "  (No FX rate available)");
}

TEST_F(FxFixture, HistoryIsFetchedCachedAndFilledInWithTheSpotPriceForRecentDays) {
  config_.set_key("currency", "EUR", false);
  config_.set_key("history_rates", true, false);
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"eur": "50.5"})")));
  const std::string old_day = "2019-01-01";
  server_.route(
      "/api/v3/coins/zuno/market_chart",
      json_reply(R"({"prices": [[)" + noon_ms(old_day) + R"(, "3.14159"], [)" + noon_ms("2019-01-02") + R"(, 2.5]]})"));
  FxThread &fx = make();
  EXPECT_TRUE(fx.show_history());
  ASSERT_TRUE(run_until([&] { return histories_seen() > 0 && quotes_seen() > 0; }));

  EXPECT_EQ(fx.history_rate(old_day).to_string(), "3.14159");
  // 2 coins × 3.14159 = 6.28318, shown with EUR's 2 decimals.
  EXPECT_EQ(fx.historical_value_str(200000000, old_day), "6.28");
  EXPECT_EQ(fx.timestamp_rate(1546344000), Decimal::from_string("3.14159"));  // noon UTC, 2019-01-01 anywhere
  const std::vector<std::string> seen = targets();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "/api/v3/coins/zuno/market_chart?vs_currency=EUR&days=max"),
            seen.end());

  // The cache: owner-only, the history as JSON, exact.
  const fs::path file = cache_file("CoinGecko_EUR");
  EXPECT_EQ(testing::file_mode(file) & 0777, 0600u);
  EXPECT_EQ(testing::file_mode(file.parent_path()) & 0777, 0700u);
  // Compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(testing::slurp(file)), json::parse(R"({"2019-01-01": 3.14159, "2019-01-02": 2.5})"));

  // Yesterday has no entry yet: the current price stands in. A week ago has none at all.
  EXPECT_FALSE(fx.history_used_spot());
  // local_date gives the local calendar day that history_rate expects. history_used_spot turns
  // true only once the spot price of 50.5 has stood in.
  const std::string yesterday = local_date(unix_now() - kDay);
  EXPECT_EQ(fx.history_rate(yesterday), Decimal::from_string("50.5"));
  EXPECT_TRUE(fx.history_used_spot());
  EXPECT_EQ(fx.historical_value_str(100000000, yesterday), "50.50");
  EXPECT_EQ(fx.historical_value_str(100000000, local_date(unix_now() - 7 * kDay)), "No data");
  EXPECT_TRUE(fx.history_rate("").is_nan());
  EXPECT_TRUE(fx.history_rate("not a date").is_nan());
  EXPECT_EQ(fx.historical_value_str(std::nullopt, old_day), "No data");
}

// The cache's file time decides whether it is fresh: an hour-old file is used and no history is
// asked. A two-day-old file is still loaded at construction, then replaced by a fetch.
TEST_F(FxFixture, AFreshCachedHistoryIsUsedWithoutARequestAndAStaleOneIsRefreshed) {
  config_.set_key("currency", "USD", false);
  config_.set_key("history_rates", true, false);
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"usd": "70"})")));
  server_.route("/api/v3/coins/zuno/market_chart", json_reply(R"({"prices": [[)" + noon_ms("2020-05-05") + ", 9]]}"));
  const fs::path file = cache_file("CoinGecko_USD");
  fs::create_directories(file.parent_path());

  const struct {
    const char *name;
    int64_t age;
    bool fetched;
  } cases[] = {{"an hour old", 3600, false}, {"two days old", 2 * kDay, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::put(file, R"({"2020-05-05": "8.5", "2020-05-06": 8})");
    const int64_t stamp = unix_now() - c.age;
    // Sets the file's modification time to the chosen age; history("USD")->time must then equal
    // this stamp.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(stamp))));
    const size_t requests_before = server_.requests().size();

    FxThread &fx = make();
    // Read at construction, before the network is asked anything.
    EXPECT_EQ(histories_seen(), 1);
    EXPECT_EQ(fx.history_rate("2020-05-05").to_string(), "8.5");
    ASSERT_TRUE(fx.history("USD"));
    EXPECT_EQ(fx.history("USD")->time, stamp);

    if (c.fetched) {
      ASSERT_TRUE(run_until([&] { return histories_seen() >= 2; }));
      EXPECT_EQ(fx.history_rate("2020-05-05").to_string(), "9");
      EXPECT_TRUE(fx.history_rate("2020-05-06").is_nan());
      EXPECT_GE(fx.history("USD")->time, unix_now() - 60);
      // The fetch replaces the whole history: 2020-05-06 from the old cache is gone, and the file
      // holds only the new day.
      EXPECT_EQ(json::parse(testing::slurp(file)), json::parse(R"({"2020-05-05": 9})"));
    } else {
      ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
      run_for(200ms);
      // In the fresh case every request after construction must be the ticker.
      for (size_t i = requests_before; i < server_.requests().size(); ++i)
        EXPECT_EQ(server_.requests()[i].target, "/api/v3/coins/zuno");
      EXPECT_EQ(histories_seen(), 1);
    }
    stop();
    fx_.reset();
    events_.reset();
  }
}

TEST_F(FxFixture, UnreadableCacheFilesAreIgnored) {
  config_.set_key("currency", "EUR", false);
  const fs::path file = cache_file("CoinGecko_EUR");
  fs::create_directories(file.parent_path());
  // Empty text, an empty object, a list, a non-numeric price, a key that is not a date and cut-off
  // JSON are each dropped at construction: no history and no on_history event.
  for (const char *content :
       {"", "{}", "[1, 2]", "{\"2020-01-01\": \"abc\"}", "{\"yesterday\": 1}", "{\"2020-01-01\": 1"}) {
    SCOPED_TRACE(content);
    testing::put(file, content);
    FxThread &fx = make();
    EXPECT_FALSE(fx.history("EUR"));
    EXPECT_EQ(histories_seen(), 0);
    fx_.reset();
  }
  EXPECT_FALSE(read_fx_history_file(cache_file("CoinGecko_missing")));
  // A code containing a path separator is refused with FxReplyError.
  EXPECT_THROW(fx_history_file(data_.path(), "CoinGecko", "../EUR"), FxReplyError);
}

// Each bad reply clears quotes and rate rather than keeping the old ones, and the next honest
// reply brings the rate back.
TEST_F(FxFixture, AServiceThatFailsOrLiesShowsNoRateAndIsAskedAgainLater) {
  CannedReply ticker(json_reply(gecko_ticker(R"({"usd": "70.5"})")));
  server_.route("/api/v3/coins/zuno", ticker.handler());
  FxThread &fx = make();
  ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
  ASSERT_EQ(fx.exchange_rate(), Decimal::from_string("70.5"));

  // Padded past kMaxFxTickerReply while its usd price stays valid, so only the size can make it
  // fail.
  const std::string huge = gecko_ticker(R"({"usd": "71", "pad": ")" + std::string(kMaxFxTickerReply, '7') + "\"}");
  const struct {
    const char *name;
    HttpTestReply reply;
  } cases[] = {
      {"server error", {500, "application/json", gecko_ticker(R"({"usd": "71"})")}},
      {"not found", {404, "text/html", "<html>gone</html>"}},
      {"not JSON", json_reply("<html>maintenance</html>")},
      {"empty", json_reply("")},
      {"price as garbage", json_reply(gecko_ticker(R"({"usd": "71.2.3"})"))},
      {"price as a float-looking word", json_reply(gecko_ticker(R"({"usd": "NaN"})"))},
      {"price of the wrong type", json_reply(gecko_ticker(R"({"usd": {"value": 71}})"))},
      {"prices not an object", json_reply(gecko_ticker(R"([71])"))},
      {"a reply over the size limit", json_reply(huge)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ticker.set(c.reply);
    // on_quotes is sent after a failed update too, which is what lets next_quotes wait on it.
    ASSERT_TRUE(next_quotes([&] { fx.trigger_update(); }));
    EXPECT_TRUE(fx.quotes().empty());
    EXPECT_TRUE(fx.exchange_rate().is_nan());
    EXPECT_EQ(fx.format_amount(100000000), "");
    // The service is still running: an honest reply is shown again.
    ticker.set(json_reply(gecko_ticker(R"({"usd": "70.5"})")));
    ASSERT_TRUE(next_quotes([&] { fx.trigger_update(); }));
    EXPECT_EQ(fx.exchange_rate(), Decimal::from_string("70.5"));
  }

  // Nobody listening at all.
  uint16_t closed_port = 0;
  {
    // The server is destroyed at block end, leaving a port nothing listens on.
    HttpTestServer gone;
    closed_port = gone.port();
  }
  config_.set_key("fx_url_coingecko", "http://127.0.0.1:" + std::to_string(closed_port), false);
  ASSERT_TRUE(next_quotes([&] { fx.trigger_update(); }));
  EXPECT_TRUE(fx.exchange_rate().is_nan());
}

// A failing, malformed or oversized chart leaves no history, no on_history event and no cache
// file, while the ticker from the same update still sets the rate to 70.
TEST_F(FxFixture, ABadHistoryChangesNothing) {
  config_.set_key("history_rates", true, false);
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"usd": "70"})")));
  CannedReply chart;
  server_.route("/api/v3/coins/zuno/market_chart", chart.handler());
  const std::string huge =
      R"({"prices": [[)" + noon_ms("2020-01-01") + R"(, 1]], "pad": ")" + std::string(kMaxFxHistoryReply, ' ') + "\"}";
  const HttpTestReply replies[] = {
      {503, "text/plain", "busy"},
      json_reply(R"({"prices": [[)" + noon_ms("2020-01-01") + R"(, "one"]]})"),
      json_reply(R"({"prices": "none"})"),
      json_reply(huge),
  };
  FxThread &fx = make();
  for (const HttpTestReply &reply : replies) {
    SCOPED_TRACE(reply.body.substr(0, 60));
    chart.set(reply);
    const size_t before = server_.requests().size();
    fx.trigger_update();
    // The ticker comes after the history was queued; the history request is answered by then
    // or soon after.
    ASSERT_TRUE(run_until([&] {
      for (size_t i = before; i < server_.requests().size(); ++i)
        if (server_.requests()[i].target.rfind("/api/v3/coins/zuno/market_chart", 0) == 0) return true;
      return false;
    }));
    // Extra loop time, so a late-parsed history would have been seen by the checks below.
    run_for(300ms);
    EXPECT_FALSE(fx.history("USD"));
    EXPECT_EQ(histories_seen(), 0);
    EXPECT_FALSE(fs::exists(cache_file("CoinGecko_USD")));
    EXPECT_EQ(fx.exchange_rate(), Decimal(70));
  }
}

TEST_F(FxFixture, SettingsAndTheChoiceOfService) {
  FxThread &fx = make();
  // Defaults with nothing set. get_history_config(true) has no value when unset, while the plain
  // call falls back to false.
  EXPECT_EQ(fx.config_exchange(), "CoinGecko");
  EXPECT_EQ(fx.get_currency(), "USD");
  EXPECT_FALSE(fx.get_history_config(true).has_value());
  EXPECT_EQ(fx.get_history_config(), false);
  fx.set_history_config(true);
  EXPECT_EQ(fx.get_history_config(true), true);
  EXPECT_FALSE(fx.get_history_capital_gains_config());
  fx.set_history_capital_gains_config(true);
  EXPECT_TRUE(fx.get_history_capital_gains_config());
  EXPECT_FALSE(fx.get_fiat_address_config());
  fx.set_fiat_address_config(true);
  EXPECT_TRUE(fx.get_fiat_address_config());

  // History is shown only for a currency the service has a history of.
  EXPECT_TRUE(fx.show_history());  // CoinGecko lists USD
  // Bittrex has no history path, so history is hidden whatever the currency.
  fx.set_exchange("Bittrex");
  EXPECT_EQ(config_.get("use_exchange"), json::Value("Bittrex"));
  EXPECT_FALSE(fx.show_history());
  // In the test table CoinCap lists USD only, so EUR hides history and USD shows it.
  fx.set_exchange("CoinCap");
  fx.set_currency("EUR");
  EXPECT_FALSE(fx.show_history());
  fx.set_currency("USD");
  EXPECT_TRUE(fx.show_history());
  fx.set_enabled(false);
  EXPECT_FALSE(fx.show_history());

  // An unknown name selects the default service.
  fx.set_exchange("NoSuchService");
  EXPECT_EQ(fx.exchange_name(), "CoinGecko");
  EXPECT_EQ(fx.config_exchange(), "CoinGecko");
  // currency and use_exchange are among the keys the service wrote with save.
  const std::vector<std::string> saved = config_.saved();
  EXPECT_NE(std::find(saved.begin(), saved.end(), "currency"), saved.end());
  EXPECT_NE(std::find(saved.begin(), saved.end(), "use_exchange"), saved.end());

  // The currencies table of the process.
  EXPECT_EQ(FxThread::get_currencies(false), (std::vector<std::string>{"BTC", "CHF", "EUR", "JPY", "USD", "ZZZ"}));
  EXPECT_EQ(FxThread::get_currencies(true), (std::vector<std::string>{"BTC", "CHF", "EUR", "JPY", "USD", "ZZZ"}));
  EXPECT_EQ(FxThread::get_exchanges_by_ccy("USD", false),
            (std::vector<std::string>{"BitcoinAverage", "Bittrex", "CoinCap", "CoinGecko", "CoinMarketCap"}));
  // With true only services with a history path count: for USD that leaves CoinCap and CoinGecko.
  // An unlisted code gives none.
  EXPECT_EQ(FxThread::get_exchanges_by_ccy("USD", true), (std::vector<std::string>{"CoinCap", "CoinGecko"}));
  EXPECT_EQ(FxThread::get_exchanges_by_ccy("EUR", true), (std::vector<std::string>{"CoinGecko"}));
  EXPECT_TRUE(FxThread::get_exchanges_by_ccy("XYZ", false).empty());
}

// set_exchange clears the old rate at once, inside the trigger, before the new service answers;
// the next quotes then come from CoinCap's route.
TEST_F(FxFixture, SwitchingServiceDropsTheOldPricesAndAsksTheNewOne) {
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"usd": "70"})")));
  server_.route("/v2/rates/zuno/", json_reply(R"({"data": {"rateUsd": "69.5"}})"));
  FxThread &fx = make();
  ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
  EXPECT_EQ(fx.exchange_rate(), Decimal(70));
  ASSERT_TRUE(next_quotes([&] {
    fx.set_exchange("CoinCap");
    EXPECT_TRUE(fx.exchange_rate().is_nan());
  }));
  EXPECT_EQ(fx.exchange_rate(), Decimal::from_string("69.5"));
  EXPECT_EQ(targets().back(), "/v2/rates/zuno/");
}

// Requests go through http.send unless fiat_bypass_tor is set and proxy_is_tor answers true, in
// which case http.direct is used. Detection runs only once the bypass is asked for, and its answer
// is kept until on_proxy_set.
TEST_F(FxFixture, TorProxyIsBypassedOnlyWhenAsked) {
  server_.route("/api/v3/coins/zuno", json_reply(gecko_ticker(R"({"usd": "70"})")));
  std::mutex mutex;
  std::vector<std::string> ways;
  std::atomic<int> detections{0};
  std::atomic<bool> is_tor{true};
  FxHttp http;
  http.send = [&](HttpRequest request) {
    std::lock_guard lock(mutex);
    ways.push_back("proxy");
    return http_request(std::move(request));
  };
  http.direct = [&](HttpRequest request) {
    std::lock_guard lock(mutex);
    ways.push_back("direct");
    return http_request(std::move(request));
  };
  http.proxy_is_tor = [&] {
    ++detections;
    return answer(is_tor.load());
  };
  FxThread &fx = make(std::move(http));
  auto last_way = [&] {
    std::lock_guard lock(mutex);
    return ways.empty() ? std::string("none") : ways.back();
  };

  ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
  EXPECT_EQ(last_way(), "proxy");  // bypass not asked for: no detection either
  EXPECT_EQ(detections.load(), 0);

  config_.set_key("fiat_bypass_tor", true, false);
  ASSERT_TRUE(next_quotes([&] { fx.trigger_update(); }));
  EXPECT_EQ(last_way(), "direct");
  ASSERT_TRUE(next_quotes([&] { fx.trigger_update(); }));
  EXPECT_EQ(last_way(), "direct");
  EXPECT_EQ(detections.load(), 1);  // remembered until the proxy changes

  // A new proxy that is not Tor: through it again.
  is_tor = false;
  ASSERT_TRUE(next_quotes([&] { fx.on_proxy_set(); }));
  EXPECT_EQ(last_way(), "proxy");
  EXPECT_EQ(detections.load(), 2);
  EXPECT_EQ(fx.exchange_rate(), Decimal(70));
  stop();  // the senders refer to this test's locals
  fx_.reset();
}

TEST_F(FxFixture, ReadersAnswerWhileARequestIsUnderway) {
  std::atomic<bool> release{false};
  server_.route("/api/v3/coins/zuno", [&](const HttpTestRequest &) {
    // Holds the reply for up to 3 s (300 × 10 ms) until release is set, keeping the service's
    // request suspended.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
    return json_reply(gecko_ticker(R"({"usd": "70"})"));
  });
  FxThread &fx = make();
  run_until([&] { return !server_.requests().empty(); });
  run_for(50ms);  // the request is out, its coroutine suspended
  ASSERT_EQ(quotes_seen(), 0);
  // From another thread, as the wallet reads while holding its locks.
  auto reads = std::async(std::launch::async, [&] {
    return fx.format_amount(100000000) + "|" + fx.history_rate(local_date(unix_now())).to_string() + "|" +
           fx.get_currency() + "|" + std::to_string(fx.quotes().size());
  });
  ASSERT_EQ(reads.wait_for(5s), std::future_status::ready);
  // Readers do not wait for the request: with no rate the amount is empty, the history rate is
  // NaN, the currency is the configured USD and there are no quotes.
  EXPECT_EQ(reads.get(), "|NaN|USD|0");
  release = true;
  ASSERT_TRUE(run_until([&] { return quotes_seen() > 0; }));
  EXPECT_EQ(fx.format_amount(100000000), "70.00");
}

TEST_F(FxFixture, UpdatesAreLogged) {
  CannedReply ticker(json_reply(gecko_ticker(R"({"usd": "70"})")));
  server_.route("/api/v3/coins/zuno", ticker.handler());
  // Logging is switched on so that the service's lines reach the captured stderr.
  logging_detail::apply_verbosity("*", "");
  ::testing::internal::CaptureStderr();
  FxThread &fx = make();
  const bool updated = run_until([&] { return quotes_seen() > 0; });
  ticker.set({500, "text/plain", "down"});
  const bool failed = next_quotes([&] { fx.trigger_update(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The capture ends before any assertion, so a timeout cannot leave stderr captured.
  ASSERT_TRUE(updated && failed);
  for (const char *line : {"using exchange CoinGecko", "getting fx quotes for USD", "received fx quotes",
                           "failed fx quotes: HTTP error 500"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// ---- currencies.json ----

// Every service answers but Poloniex, which is down.
void route_all_but_poloniex(HttpTestServer &server) {
  server.route("/indices/local/ticker/ZUNO", json_reply(R"({"last": 61})"));
  // Bittrex reports failure and CoinMarketCap has a null BTC price. From CoinGecko's reply, bits
  // and the null xdr do not appear in the rebuilt table.
  server.route("/api/v1.1/public/getticker", json_reply(R"({"success": false})"));
  server.route("/v1/ticker/zuno/", json_reply(R"([{"price_usd": "70", "price_btc": null}])"));
  server.route("/v2/rates/zuno/", json_reply(R"({"data": {"rateUsd": "70"}})"));
  server.route("/api/v3/coins/zuno",
               json_reply(gecko_ticker(R"({"usd": 70, "eur": "60", "bits": 7, "xdr": null, "jpy": 9000})")));
  server.route("/public", {500, "text/plain", "down"});
}

// Services that answered but quote nothing keep an empty list; Poloniex, which failed, is left
// out.
const char *const kRebuiltCurrencies = R"({"BitcoinAverage": [], "Bittrex": [], "CoinCap": ["USD"],
  "CoinGecko": ["EUR", "JPY", "USD"], "CoinMarketCap": ["USD"]})";

// With no currencies.json, every service is asked even though rates are disabled. The file is
// written sorted with a 4-space indent and a final newline, and one ok or error line is printed
// per service, in name order.
TEST_F(FxFixture, CurrenciesFileIsRebuiltWhenMissing) {
  fs::remove(program_.path() / "currencies.json");
  route_all_but_poloniex(server_);
  config_.set_key("use_exchange_rate", json::Value(), false);
  FxThread &fx = make();
  ASSERT_TRUE(run_until([&] { return fs::exists(program_.path() / "currencies.json"); }));
  run_for(50ms);

  const std::string text = testing::slurp(program_.path() / "currencies.json");
  EXPECT_EQ(json::parse(text), json::parse(kRebuiltCurrencies));
  EXPECT_EQ(text, json::dump(json::parse(kRebuiltCurrencies), {.indent = 4, .sort_keys = true}) + "\n");
  {
    std::lock_guard lock(print_mutex_);
    EXPECT_EQ(printed_, (std::vector<std::string>{"cannot find currencies.json. will regenerate it now.",
                                                  "BitcoinAverage ok", "Bittrex ok", "CoinCap ok", "CoinGecko ok",
                                                  "CoinMarketCap ok", "Poloniex error"}));
  }
  EXPECT_EQ(FxThread::get_currencies(false), (std::vector<std::string>{"EUR", "JPY", "USD"}));
  EXPECT_EQ(fx.currencies().at("CoinGecko"), (std::vector<std::string>{"EUR", "JPY", "USD"}));

  // The next start reads it and asks nobody.
  stop();
  fx_.reset();
  const size_t requests = server_.requests().size();
  // The second service reads the written file, so no new request reaches the server.
  make();
  run_for(200ms);
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(FxFixture, CurrenciesAreKeptInMemoryWhenTheProgramFolderIsReadOnly) {
  fs::remove(program_.path() / "currencies.json");
  route_all_but_poloniex(server_);
  config_.set_key("use_exchange_rate", json::Value(), false);
  // The program folder is made read-only; the rebuilt table must still be used from memory, and
  // nothing may be written into the folder.
  fs::permissions(program_.path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  FxThread &fx = make();
  ASSERT_TRUE(run_until([&] { return !fx.currencies().empty(); }));
  fs::permissions(program_.path(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_FALSE(fs::exists(program_.path() / "currencies.json"));
  EXPECT_TRUE(fs::is_empty(program_.path()));
  EXPECT_EQ(FxThread::get_currencies(false), (std::vector<std::string>{"EUR", "JPY", "USD"}));
}

// The slow handler takes 1.5 s, but currencies_limit of 300 ms makes the rebuild stop waiting. The
// table is ready well under 1.4 s, without Poloniex, which is printed as an error last.
TEST_F(FxFixture, CurrenciesRebuildStopsWaitingForASlowService) {
  fs::remove(program_.path() / "currencies.json");
  route_all_but_poloniex(server_);
  HttpTestServer slow;
  slow.route("/public", [](const HttpTestRequest &) {
    std::this_thread::sleep_for(1500ms);
    return json_reply(R"({"BTC_ZUNO": {"last": "0.01"}})");
  });
  config_.set_key("fx_url_poloniex", slow.url(""), false);
  config_.set_key("use_exchange_rate", json::Value(), false);
  FxSettings s = settings();
  s.currencies_limit = 300ms;
  FxThread &fx = make_with({}, std::move(s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return !fx.currencies().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_EQ(fx.currencies().count("Poloniex"), 0u);
  std::lock_guard lock(print_mutex_);
  EXPECT_EQ(printed_.back(), "Poloniex error");
}

TEST(FxCurrencies, TableFileIsCheckedWhenRead) {
  TempDir dir;
  const fs::path file = dir.path() / "currencies.json";
  // A missing file gives no value, while a file that exists but is not an object of code lists, or
  // not JSON, throws.
  EXPECT_FALSE(read_fx_currencies(file));
  for (const char *bad : {"[]", "{\"CoinGecko\": \"USD\"}", "{\"CoinGecko\": [1]}", "not json"}) {
    testing::put(file, bad);
    EXPECT_THROW(read_fx_currencies(file), FxReplyError) << bad;
  }
  // The file shipped with the program lists every service, each code three letters.
  const std::optional<FxCurrencyMap> shipped =
      read_fx_currencies(fs::path(HALVOREN_SOURCE_DIR) / "chaindata" / "currencies.json");
  ASSERT_TRUE(shipped);
  for (const std::string &name : fx_exchange_names()) {
    ASSERT_TRUE(shipped->count(name)) << name;
    for (const std::string &code : shipped->at(name)) EXPECT_EQ(code.size(), 3u) << name << " " << code;
  }
  // A folder that does not exist counts as not writable.
  EXPECT_FALSE(fx_folder_is_writable(dir.path() / "missing"));
  EXPECT_TRUE(fx_folder_is_writable(dir.path()));
}

}  // namespace
}  // namespace halvoren
