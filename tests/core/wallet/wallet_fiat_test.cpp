// Fiat values of the history: rates and values of records, the user's values,
// acquisition prices through funding chains, capital and unrealized gains, the
// summary, unknown rates, and a chain of spends too long for recursion.
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>

#include "core/foundations/i18n.h"
#include "core/foundations/units.h"
#include "core/wallet/wallet_fiat.h"
#include "fixed_rates.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

constexpr int64_t kTime0 = 1'600'000'000;  // block time of height h is kTime0 + h (12:26 UTC)
constexpr int kDay = 86'400;
// Mined on day d at noon UTC: the same local date anywhere from UTC-12 to UTC+11.
constexpr int day(int d) { return d * kDay + 100; }
constexpr int64_t day_time(int d) { return kTime0 + day(d); }

constexpr int64_t kBought = 100'000'000;
constexpr int64_t kReceived = 50'000'000;
constexpr int64_t kFee = 10'000;

const std::string kForeign = test_address(900);

std::string txid(const std::shared_ptr<const Transaction> &tx) { return txid_of(tx); }

// A record field as text: a string as it is, anything else as JSON ("null", "true").
std::string text(const json::Value &v) { return v.is_string() ? v.as_string() : json::dump(v); }

// Runs `job` on a thread with a 512 KiB stack: a walk that recursed once per
// transaction of a long chain would overflow it.
void run_on_small_stack(const std::function<void()> &job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t thread;
  auto run = [](void *arg) -> void * {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&job)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A wallet that buys 1 coin on day 0 (price 100), receives 0.5 on day 1 (200), spends
// 0.6 of the first coin on day 2 (300) with 0.3999 change, and spends 0.3 of that
// change on day 3 (400) with 0.0998 change. The current price is 500.
class FiatHistory : public ::testing::Test {
 public:
  void SetUp() override {
    network_->height = day(10);
    wallet_ = standard_wallet(standard_seed(61), config_);
    wallet_->start_network(network_);
    const auto receiving = wallet_->get_receiving_addresses();
    const auto change = wallet_->get_change_addresses();
    for (auto [d, rate] : {std::pair{0, "100"}, {1, "200"}, {2, "300"}, {3, "400"}, {4, "450"}})
      fx_.set_rate_at(day_time(d), rate);
    fx_.set_current("500");

    buy_ = make_funding_tx({{receiving[0], kBought}}, 1);
    deliver(*wallet_, buy_, day(0));
    receive_ = make_funding_tx({{receiving[1], kReceived}}, 2);
    deliver(*wallet_, receive_, day(1));
    spend_ = make_tx({{txid(buy_), 0}}, {{kForeign, 60'000'000}, {change[0], 39'990'000}});
    deliver(*wallet_, spend_, day(2));
    spend_change_ = make_tx({{txid(spend_), 1}}, {{kForeign, 30'000'000}, {change[1], 9'980'000}});
    deliver(*wallet_, spend_change_, day(3));
  }
  void TearDown() override { wallet_->stop(); }

  json::Object record(const json::Object &history, const std::shared_ptr<const Transaction> &tx) const {
    return history.at(txid(tx)).as_object();
  }

  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  FixedRates fx_{"EUR"};
  std::shared_ptr<const Transaction> buy_, receive_, spend_, spend_change_;
};

struct RecordCase {
  const char *name;
  std::shared_ptr<const Transaction> FiatHistory::*tx;
  const char *rate;
  const char *value;
  const char *fee;  // nullptr: null
  const char *acquisition_price;  // nullptr: absent (incoming)
  const char *capital_gain;
};

TEST_F(FiatHistory, RecordsCarryRatesValuesAndGains) {
  const RecordCase cases[] = {
      // No inputs of ours: the fee is not known.
      {"buy", &FiatHistory::buy_, "100.00", "100.00", nullptr, nullptr, nullptr},
      {"receive", &FiatHistory::receive_, "200.00", "100.00", nullptr, nullptr, nullptr},
      // 0.6001 out at 300, bought at 100: gain 180.03 - 60.01.
      {"spend", &FiatHistory::spend_, "300.00", "-180.03", "0.03", "60.01", "120.02"},
      // The change kept the price of the coin it came from.
      {"spend change", &FiatHistory::spend_change_, "400.00", "-120.04", "0.04", "30.01", "90.03"},
  };
  const json::Object history = wallet_->get_full_history({}, false, &fx_);
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.name);
    const json::Object r = record(history, this->*c.tx);
    EXPECT_EQ(text(r.at("fiat_currency")), "EUR");
    EXPECT_EQ(text(r.at("fiat_rate")), c.rate);
    EXPECT_EQ(text(r.at("fiat_value")), c.value);
    EXPECT_EQ(text(r.at("fiat_fee")), c.fee ? c.fee : "null");
    EXPECT_EQ(text(r.at("fiat_default")), "true");
    EXPECT_EQ(r.contains("acquisition_price"), c.acquisition_price != nullptr);
    if (c.acquisition_price) {
      EXPECT_EQ(text(r.at("acquisition_price")), c.acquisition_price);
      EXPECT_EQ(text(r.at("capital_gain")), c.capital_gain);
    }
  }
}

TEST_F(FiatHistory, AcquisitionPricesFollowTheFundingChain) {
  EXPECT_EQ(wallet_->coin_price(txid(buy_), kBought, fx_), Decimal(100));
  EXPECT_TRUE(wallet_->average_price(txid(buy_), fx_).is_nan());  // no inputs of ours
  EXPECT_EQ(wallet_->average_price(txid(spend_), fx_), Decimal(100));
  EXPECT_EQ(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("39.99"));
  EXPECT_EQ(wallet_->average_price(txid(spend_change_), fx_), Decimal(100));
  // 0.5 at 200 and 0.0998 at 100 pooled: (100 + 9.98) / 0.5998 per coin.
  auto pooled = make_tx({{txid(receive_), 0}, {txid(spend_change_), 1}}, {{kForeign, 59'970'000}});
  deliver(*wallet_, pooled, day(4));
  EXPECT_EQ(wallet_->average_price(txid(pooled), fx_), Decimal::from_string("183.3611203735"));
  const json::Object r = record(wallet_->get_full_history({}, false, &fx_), pooled);
  EXPECT_EQ(text(r.at("acquisition_price")), "109.98");
  EXPECT_EQ(text(r.at("capital_gain")), "159.93");  // 0.5998 at 450 = 269.91
}

TEST_F(FiatHistory, UnrealizedGainsOfTheRemainingCoins) {
  // 0.5 bought at 200 and 0.0998 at 100, worth 0.5998 x 500 now.
  EXPECT_EQ(wallet_->unrealized_gains(fx_), Decimal::from_string("189.92"));
  fx_.set_current("100");
  EXPECT_EQ(wallet_->unrealized_gains(fx_), Decimal::from_string("-50.00"));
}

TEST_F(FiatHistory, DetailedHistorySummary) {
  const json::Object detailed = wallet_->get_detailed_history(kTime0, day_time(4), false, false, &fx_);
  const json::Array &records = detailed.at("transactions").as_array();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(text(records[2].at("capital_gain")), "120.02");
  const json::Object expected{
      {"start_date", format_time(kTime0)},
      {"end_date", format_time(day_time(4))},
      {"start_balance", 0},
      {"end_balance", 59'980'000},
      {"incoming", kBought + kReceived},
      {"outgoing", 60'010'000 + 30'010'000},
      {"fiat_currency", "EUR"},
      {"fiat_capital_gains", "210.05"},
      {"fiat_incoming", "200.00"},
      {"fiat_outgoing", "300.07"},
      {"fiat_unrealized_gains", "189.92"},
      {"fiat_start_balance", "0.00"},
      {"fiat_end_balance", "269.91"},  // 0.5998 at 450
      {"fiat_start_value", "100.00"},
      {"fiat_end_value", "450.00"},
  };
  EXPECT_EQ(json::dump(detailed.at("summary")), json::dump(json::Value(expected)));

  // Without both bounds there are no dates, so no prices of them.
  const json::Value open = wallet_->get_detailed_history(kTime0, std::nullopt, false, false, &fx_).at("summary");
  EXPECT_EQ(text(open.at("fiat_start_value")), tr("No Data"));
  EXPECT_EQ(text(open.at("fiat_end_balance")), tr("No Data"));
  EXPECT_EQ(text(open.at("fiat_incoming")), "200.00");
}

TEST_F(FiatHistory, WithoutCapitalGainsNoAcquisitionPrices) {
  fx_.capital_gains = false;
  const json::Object r = record(wallet_->get_full_history({}, false, &fx_), spend_);
  EXPECT_EQ(text(r.at("fiat_value")), "-180.03");
  EXPECT_FALSE(r.contains("acquisition_price"));
  EXPECT_FALSE(r.contains("capital_gain"));
  const json::Value summary = wallet_->get_detailed_history({}, {}, false, false, &fx_).at("summary");
  EXPECT_FALSE(summary.contains("fiat_capital_gains"));
  EXPECT_FALSE(summary.contains("fiat_unrealized_gains"));
  EXPECT_EQ(text(summary.at("fiat_outgoing")), "300.07");
}

// The fiat fields are added and nothing else changes; without rates there are none.
TEST_F(FiatHistory, FiatFieldsOnlyAddToTheRecords) {
  const json::Object plain = wallet_->get_full_history();
  json::Object with = wallet_->get_full_history({}, false, &fx_);
  for (auto &[txid, r] : with)
    for (const char *key : {"fiat_currency", "fiat_rate", "fiat_value", "fiat_fee", "fiat_default",
                            "acquisition_price", "capital_gain"})
      r.as_object().erase(key);
  EXPECT_EQ(json::dump(json::Value(with)), json::dump(json::Value(plain)));
  for (const auto &[txid, r] : plain) EXPECT_FALSE(r.contains("fiat_value"));
  const json::Value summary = wallet_->get_detailed_history().at("summary");
  EXPECT_FALSE(summary.contains("fiat_currency"));
}

TEST_F(FiatHistory, UserValuesReplaceDefaultsAndPriceTheCoins) {
  // Computed once so that cached prices exist when the user's value arrives.
  ASSERT_EQ(text(record(wallet_->get_full_history({}, false, &fx_), spend_).at("acquisition_price")), "60.01");
  ASSERT_TRUE(wallet_->set_fiat_value(txid(buy_), "EUR", "160", fx_));
  ASSERT_TRUE(wallet_->set_fiat_value(txid(spend_), "EUR", "-200", fx_));
  json::Object history = wallet_->get_full_history({}, false, &fx_);
  EXPECT_EQ(text(record(history, buy_).at("fiat_value")), "160.00");
  EXPECT_EQ(text(record(history, buy_).at("fiat_default")), "false");
  const json::Object spend = record(history, spend_);
  EXPECT_EQ(text(spend.at("fiat_value")), "-200.00");
  EXPECT_EQ(text(spend.at("fiat_default")), "false");
  EXPECT_EQ(text(spend.at("fiat_rate")), "300.00");
  EXPECT_EQ(text(spend.at("acquisition_price")), "96.02");  // 0.6001 at 160
  EXPECT_EQ(text(spend.at("capital_gain")), "103.98");
  EXPECT_EQ(text(record(history, spend_change_).at("acquisition_price")), "48.02");  // 0.3001 at 160

  // Removing the user's value brings the default price back.
  ASSERT_TRUE(wallet_->set_fiat_value(txid(buy_), "EUR", "", fx_));
  history = wallet_->get_full_history({}, false, &fx_);
  EXPECT_EQ(text(record(history, buy_).at("fiat_default")), "true");
  EXPECT_EQ(text(record(history, spend_).at("acquisition_price")), "60.01");
}

TEST_F(FiatHistory, UserValueOfAFundingTransactionIsSharedAmongItsCoins) {
  const auto receiving = wallet_->get_receiving_addresses();
  auto two = make_funding_tx({{receiving[2], 30'000'000}, {receiving[3], 10'000'000}}, 3);
  deliver(*wallet_, two, day(1));
  ASSERT_TRUE(wallet_->set_fiat_value(txid(two), "EUR", "100", fx_));
  EXPECT_EQ(wallet_->coin_price(txid(two), 30'000'000, fx_), Decimal(75));
  EXPECT_EQ(wallet_->coin_price(txid(two), 10'000'000, fx_), Decimal(25));
}

struct SetFiatCase {
  const char *text;
  bool result;
  std::optional<std::string> stored;  // what the wallet keeps afterwards
};

// The buy is worth 100.00 by the rates; each case starts from a stored "55".
TEST_F(FiatHistory, SetFiatValueComparesWithTheDefault) {
  const SetFiatCase cases[] = {
      {"", true, std::nullopt},
      {"100", true, std::nullopt},
      {"100.004", true, std::nullopt},  // 100.00 at the currency's precision
      {"1,00.00", true, std::nullopt},
      {"100.006", true, "100.006"},
      {"1,234.5", true, "1234.5"},
      {"-3", true, "-3"},
      {"lots", false, "55"},
      {"NaN", false, "55"},
      {"Infinity", false, "55"},
      {"1e60", false, "55"},
  };
  const std::string id = txid(buy_);
  for (const SetFiatCase &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(wallet_->set_fiat_value(id, "EUR", "55", fx_));
    EXPECT_EQ(wallet_->set_fiat_value(id, "EUR", c.text, fx_), c.result);
    EXPECT_EQ(wallet_->get_fiat_value(id, "EUR"), c.stored);
  }
  EXPECT_FALSE(wallet_->set_fiat_value(std::string(64, '0'), "EUR", "12", fx_));  // not stored
  EXPECT_THROW(wallet_->set_fiat_value(id, "USD", "12", fx_), std::invalid_argument);
}

TEST_F(FiatHistory, SetFiatValueRoundsToTheCurrencysPrecision) {
  FixedRates yen("JPY", 0);
  yen.set_rate_at(day_time(0), "10000");
  const std::string id = txid(buy_);
  EXPECT_TRUE(wallet_->set_fiat_value(id, "JPY", "10000.4", yen));
  EXPECT_FALSE(wallet_->get_fiat_value(id, "JPY"));
  EXPECT_TRUE(wallet_->set_fiat_value(id, "JPY", "10000.6", yen));
  EXPECT_EQ(wallet_->get_fiat_value(id, "JPY"), "10000.6");
  // No rate: nothing to compare with, the value is kept.
  FixedRates none("CHF");
  EXPECT_TRUE(wallet_->set_fiat_value(id, "CHF", "0", none));
  EXPECT_EQ(wallet_->get_fiat_value(id, "CHF"), "0");
}

TEST_F(FiatHistory, UnknownRatesGiveNoData) {
  FixedRates sparse("EUR");  // prices only on day 2 and now
  sparse.set_rate_at(day_time(2), "300");
  json::Object history = wallet_->get_full_history({}, false, &sparse);
  const std::string no_data = tr("No Data");
  EXPECT_EQ(text(record(history, buy_).at("fiat_rate")), no_data);
  EXPECT_EQ(text(record(history, buy_).at("fiat_value")), no_data);
  json::Object spend = record(history, spend_);
  EXPECT_EQ(text(spend.at("fiat_value")), "-180.03");
  EXPECT_EQ(text(spend.at("acquisition_price")), no_data);
  EXPECT_EQ(text(spend.at("capital_gain")), no_data);
  const json::Value summary = wallet_->get_detailed_history({}, {}, false, false, &sparse).at("summary");
  EXPECT_EQ(text(summary.at("fiat_capital_gains")), no_data);
  EXPECT_EQ(text(summary.at("fiat_incoming")), no_data);
  EXPECT_EQ(text(summary.at("fiat_unrealized_gains")), no_data);

  // The user's value of the purchase stands in for the missing price.
  ASSERT_TRUE(wallet_->set_fiat_value(txid(buy_), "EUR", "90", sparse));
  spend = record(wallet_->get_full_history({}, false, &sparse), spend_);
  EXPECT_EQ(text(spend.at("acquisition_price")), "54.01");  // 0.6001 at 90
  EXPECT_EQ(text(spend.at("capital_gain")), "126.02");
}

TEST_F(FiatHistory, UnminedTransactionsUseTheCurrentPrice) {
  auto pending = make_tx({{txid(receive_), 0}}, {{kForeign, 49'990'000}});
  wallet_->add_transaction(pending);  // local
  json::Object r = record(wallet_->get_full_history({}, false, &fx_), pending);
  EXPECT_EQ(text(r.at("fiat_rate")), "500.00");
  EXPECT_EQ(text(r.at("fiat_value")), "-250.00");
  EXPECT_EQ(text(r.at("acquisition_price")), "100.00");
  fx_.set_current("NaN");
  r = record(wallet_->get_full_history({}, false, &fx_), pending);
  EXPECT_EQ(text(r.at("fiat_rate")), tr("No Data"));
  EXPECT_EQ(text(r.at("fiat_fee")), tr("No Data"));
  EXPECT_EQ(text(r.at("acquisition_price")), "100.00");  // bought on a known day
}

TEST_F(FiatHistory, PricesOfMinedChainsAreCachedUntilCleared) {
  EXPECT_EQ(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("39.99"));
  fx_.set_rate_at(day_time(0), "200");
  EXPECT_EQ(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("39.99"));
  wallet_->clear_coin_price_cache();
  EXPECT_EQ(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("79.98"));

  // A reorganisation drops prices cached from the old block times (the fake chain has
  // no headers, so every verification above the purchase's block is undone).
  fx_.set_rate_at(day_time(0), "300");
  EXPECT_EQ(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("79.98"));
  ASSERT_FALSE(wallet_->undo_verifications(*network_, day(0) - 1).empty());
  EXPECT_NE(wallet_->coin_price(txid(spend_), 39'990'000, fx_), Decimal::from_string("79.98"));
  for (const auto &tx : {buy_, receive_, spend_, spend_change_}) deliver(*wallet_, tx, 0);

  // A chain resting on an unmined purchase follows the current price.
  const auto receiving = wallet_->get_receiving_addresses();
  auto unmined = make_funding_tx({{receiving[4], kBought}}, 4);
  wallet_->add_transaction(unmined);
  auto onward = make_tx({{txid(unmined), 0}}, {{receiving[5], kBought - kFee}});
  wallet_->add_transaction(onward);
  EXPECT_EQ(wallet_->coin_price(txid(onward), kBought - kFee, fx_), Decimal::from_string("499.95"));
  fx_.set_current("600");
  EXPECT_EQ(wallet_->coin_price(txid(onward), kBought - kFee, fx_), Decimal::from_string("599.94"));
}

// Wallet inputs that fund each other can only come from a damaged file: they are
// unknown, and the walk ends.
TEST_F(FiatHistory, FundingCycleIsUnknown) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string address = wallet_->get_receiving_addresses()[6];
  wallet_->db().add_txi_addr(a, address, b + ":0", 1000);
  wallet_->db().add_txi_addr(b, address, a + ":0", 1000);
  EXPECT_TRUE(wallet_->coin_price(a, 1000, fx_).is_nan());
  EXPECT_TRUE(wallet_->average_price(b, fx_).is_nan());
}

TEST(FiatRatesTest, TimestampRateIsTheRateOfTheLocalDate) {
  FixedRates fx;
  EXPECT_EQ(local_date(kTime0), "2020-09-13");
  fx.set_rate_at(kTime0, "1.5");
  EXPECT_EQ(fx.timestamp_rate(kTime0 + 3600), Decimal::from_string("1.5"));
  EXPECT_TRUE(fx.timestamp_rate(kTime0 + kDay).is_nan());
  EXPECT_EQ(fiat_value(150'000'000, Decimal::from_string("2.10")), Decimal::from_string("3.15"));
  EXPECT_TRUE(fiat_value(1, Decimal::nan()).is_nan());
}

// 5,000 spends, each of the previous one's coin: acquisition prices reach back to the
// purchase without recursion, and small gains add up exactly.
TEST(FiatHistoryChain, LongChainOfSpendsOnASmallStack) {
  constexpr int kChain = 5000;
  constexpr int64_t kStart = 10'000'000;
  auto config = std::make_shared<TestConfig>();
  auto network = std::make_shared<FakeNetwork>();
  network->height = day(5);
  auto wallet = standard_wallet(standard_seed(62), config);
  wallet->start_network(network);
  const auto receiving = wallet->get_receiving_addresses();
  FixedRates fx;
  fx.set_rate_at(day_time(0), "100");
  fx.set_current("300");

  auto funding = make_funding_tx({{receiving[0], kStart}}, 7);
  deliver(*wallet, funding, day(0));
  std::string previous = txid(funding);
  for (int i = 1; i <= kChain; ++i) {
    auto next = make_tx({{previous, 0}}, {{receiving[i % 2], kStart - 10 * i}});
    ASSERT_TRUE(wallet->add_transaction(next));
    previous = txid(next);
  }

  Decimal price, average;
  json::Object summary;
  run_on_small_stack([&] {
    price = wallet->coin_price(previous, kStart - 10 * kChain, fx);
    wallet->clear_coin_price_cache();
    average = wallet->average_price(previous, fx);
    summary = wallet->get_detailed_history({}, {}, false, false, &fx).at("summary").as_object();
  });
  EXPECT_EQ(price, Decimal::from_string("9.95"));  // 0.0995 bought at 100
  EXPECT_EQ(average, Decimal(100));
  // Each spend gives 10 mivs away: worth 0.00003 now, bought for 0.00001.
  EXPECT_EQ(text(summary.at("fiat_capital_gains")), "0.10");
  EXPECT_EQ(text(summary.at("fiat_outgoing")), "0.15");
  wallet->stop();
}

}  // namespace
}  // namespace halvoren::testing
