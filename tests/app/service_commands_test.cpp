// Exchange rates and the update check through the real program: a daemon whose rate
// service asks a loopback price service, fiat balances and a fiat history with capital
// gains on the command line, a stale history cache refreshed, a price service that lies
// survived, and signed release announcements checked.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/daemon_cli.h"
#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/base64.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/decimal.h"
#include "core/foundations/ecc.h"
#include "core/foundations/version.h"
#include "support/eventually.h"
#include "support/http_test_server.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

HttpTestReply json_reply(std::string body) { return {200, "application/json", std::move(body)}; }

// "YYYY-MM-DD" (UTC) of `days` days from now.
std::string utc_date(int days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// A daily price history as the price service sends it: `price` at noon UTC on each day
// from a week ago to tomorrow.
std::string gecko_history(const std::string &price) {
  std::string prices;
  const int64_t today_noon = (static_cast<int64_t>(std::time(nullptr)) / 86400) * 86400 + 43200;
  for (int day = -7; day <= 1; ++day) {
    if (!prices.empty()) prices += ", ";
    prices += "[" + std::to_string((today_noon + day * 86400) * 1000) + ", " + price + "]";
  }
  return R"({"prices": [)" + prices + "]}";
}

class ServiceCommands : public DaemonCli {
 protected:
  // Rates in EUR from the loopback CoinGecko, with the history and capital gains shown.
  void use_loopback_rates() {
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"use_exchange_rate", "true"},
             {"use_exchange", "CoinGecko"},
             {"currency", "EUR"},
             {"history_rates", "true"},
             {"history_rates_capital_gains", "true"},
             {"fx_url_coingecko", prices_.url("")}})
      ASSERT_EQ(run({"-o", "setconfig", key, value}).exit_code, 0) << key;
  }
  fs::path cache_file() const { return dir_.path() / "wallet" / "regtest" / "cache" / "CoinGecko_EUR"; }
  size_t requests_for(const std::string &path) const {
    size_t n = 0;
    for (const HttpTestRequest &r : prices_.requests()) n += r.target.rfind(path, 0) == 0;
    return n;
  }
  // A new wallet at the default path, loaded into a started daemon; its first address.
  std::string start_with_new_wallet() {
    EXPECT_EQ(run({"-o", "create"}).exit_code, 0);
    const std::string address = line(run({"-o", "getunusedaddress"}));
    start_daemon();
    EXPECT_EQ(run({"load_wallet"}).out, "true\n");
    connected_info(110);
    return address;
  }

  HttpTestServer prices_;
};

TEST_F(ServiceCommands, FiatBalanceAndHistoryWithCapitalGains) {
  prices_.route("/api/v3/coins/zuno", json_reply(R"({"market_data": {"current_price": {"eur": 1234.5, "usd": 7}}})"));
  prices_.route("/api/v3/coins/zuno/market_chart", json_reply(gecko_history("10")));
  use_loopback_rates();
  const std::string address = start_with_new_wallet();

  const json::Value rate = run_json_until({"getexchangerate"}, [](const json::Value &v) { return v.at("rate").is_string(); });
  EXPECT_EQ(json::dump(rate, {.compact = true}),
            R"({"currency":"EUR","enabled":true,"exchange":"CoinGecko","history":true,"rate":"1234.5"})");
  // The history is fetched once and kept for the next start.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(cache_file()); }));
  EXPECT_EQ(requests_for("/api/v3/coins/zuno/market_chart?vs_currency=EUR&days=max"), 1u);

  const std::string funding = servers_->control("send", {address, json::Value(Decimal(3))}).as_string();
  servers_->control("mine", {1});
  const json::Value balance = run_json_until({"getfiatbalance"}, [](const json::Value &b) {
    return b.at("confirmed").as_string() != "0.00";
  });
  EXPECT_EQ(balance.at("confirmed").as_string(), "3,703.50");
  EXPECT_EQ(balance.at("currency").as_string(), "EUR");
  EXPECT_EQ(balance.at("rate").as_string(), "1234.5");

  // A payment out, not yet mined: valued at the current price, its coins bought at the
  // day's price of the history.
  const std::string faucet = servers_->control("info").at("faucet_address").as_string();
  const std::string payment = line(run({"payto", faucet, "1.25", "--fee", "0.0001"}));
  const std::string txid = line(run({"broadcast", payment}));
  const json::Value history = run_json_until({"history", "--show_fiat"}, [&](const json::Value &h) {
    const json::Value *in = history_entry(h, funding);
    return history_entry(h, txid) != nullptr && in != nullptr && in->at("timestamp").is_int();
  });
  const json::Value *in = history_entry(history, funding);
  const json::Value *out = history_entry(history, txid);
  ASSERT_TRUE(in && out) << json::dump(history);
  EXPECT_EQ(in->at("fiat_currency").as_string(), "EUR");
  EXPECT_EQ(in->at("fiat_rate").as_string(), "10.00");
  EXPECT_EQ(in->at("fiat_value").as_string(), "30.00");
  EXPECT_EQ(out->at("fiat_rate").as_string(), "1234.50");
  EXPECT_EQ(out->at("fiat_value").as_string(), "-1543.25");
  EXPECT_EQ(out->at("acquisition_price").as_string(), "12.50");
  EXPECT_EQ(out->at("capital_gain").as_string(), "1530.75");
  EXPECT_EQ(history.at("summary").at("fiat_currency").as_string(), "EUR");
  EXPECT_EQ(history.at("summary").at("fiat_incoming").as_string(), "30.00");

  // Without the daemon, a fresh service knows the cached daily prices only.
  run({"stop"});
  const json::Value offline = run_json({"-o", "history", "--show_fiat"});
  ASSERT_TRUE(history_entry(offline, funding)) << json::dump(offline);
  EXPECT_EQ(history_entry(offline, funding)->at("fiat_value").as_string(), "30.00");
  EXPECT_EQ(history_entry(offline, txid)->at("fiat_value").as_string(), "No Data");
}

TEST_F(ServiceCommands, AStaleCacheIsRefreshedAndALyingServiceIsSurvived) {
  // Two days old, with another price: asked again at the start.
  const std::string stale = R"({")" + utc_date(0) + R"(": 7})";
  fs::create_directories(cache_file().parent_path());
  write_file_atomically(cache_file(), stale);
  fs::last_write_time(cache_file(), fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Current prices of the wrong type.
  prices_.route("/api/v3/coins/zuno", json_reply(R"({"market_data": {"current_price": {"eur": "a lot"}}})"));
  prices_.route("/api/v3/coins/zuno/market_chart", json_reply(gecko_history("10")));
  use_loopback_rates();
  ASSERT_EQ(run({"-o", "create"}).exit_code, 0);
  start_daemon();
  ASSERT_EQ(run({"load_wallet"}).out, "true\n");

  ASSERT_TRUE(testing::eventually([&] { return requests_for("/api/v3/coins/zuno/market_chart") == 1; }));
  ASSERT_TRUE(testing::eventually([&] {
    return fs::last_write_time(cache_file()) > fs::file_time_type::clock::now() - std::chrono::hours(1);
  }));
  EXPECT_NE(read_file(cache_file(), 1 << 20).find(": 10"), std::string::npos);

  ASSERT_TRUE(testing::eventually([&] { return requests_for("/api/v3/coins/zuno") >= 1; }));
  const json::Value rate = run_json({"getexchangerate"});
  EXPECT_TRUE(rate.at("rate").is_null()) << json::dump(rate);
  const testing::RunResult balance = run({"getfiatbalance"});
  EXPECT_NE(balance.exit_code, 0);
  EXPECT_NE((balance.out + balance.err).find("No exchange rate available for EUR yet."), std::string::npos)
      << balance.out << balance.err;
  EXPECT_EQ(run({"getinfo"}).exit_code, 0);  // the daemon lives on

  // Once the service answers properly, a change of currency asks again at once.
  prices_.route("/api/v3/coins/zuno", json_reply(R"({"market_data": {"current_price": {"eur": 2, "chf": 3}}})"));
  ASSERT_EQ(run({"setconfig", "currency", "CHF"}).exit_code, 0);
  const json::Value chf = run_json_until({"getexchangerate"}, [](const json::Value &v) { return v.at("rate").is_string(); });
  EXPECT_EQ(chf.at("currency").as_string(), "CHF");
  EXPECT_EQ(chf.at("rate").as_string(), "3");
}

// Release announcements signed with a test key named as the trusted signer.
class UpdateCommand : public DaemonCli {
 protected:
  UpdateCommand() : key_(Bytes(32, 0x5a)), signer_(public_key_to_p2pkh(key_.get_public_key_bytes(true), &BitcoinMainnet())) {}
  void announce(const std::string &version, const ECPrivkey &key, const std::string &address) {
    const std::string signature = base64_encode(key.sign_message(to_bytes(version), true));
    server_.route("/version", json_reply(R"({"version": ")" + version + R"(", "signatures": {")" + address +
                                         R"(": ")" + signature + R"("}})"));
  }
  testing::RunResult check() {
    return run({"-o", "checkupdates"});
  }
  void SetUp() override {
    DaemonCli::SetUp();
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"update_check_url", server_.url("/version")},
             {"update_check_address", signer_},
             {"update_download_page", "https://example.org/download"}})
      ASSERT_EQ(run({"-o", "setconfig", key, value}).exit_code, 0) << key;
  }

  ECPrivkey key_;
  std::string signer_;
  HttpTestServer server_;
};

TEST_F(UpdateCommand, ANewerSignedReleaseIsAnnouncedAndNothingElse) {
  announce("99.0.0", key_, signer_);
  const testing::RunResult newer = check();
  ASSERT_EQ(newer.exit_code, 0) << newer.out << newer.err;
  const json::Value info = json::parse(newer.out);
  EXPECT_EQ(info.at("latest_version").as_string(), "99.0.0");
  EXPECT_EQ(info.at("current_version").as_string(), HALVOREN_VERSION);
  EXPECT_EQ(info.at("newer"), json::Value(true));
  EXPECT_EQ(info.at("download_page").as_string(), "https://example.org/download");

  // An older release is no news.
  announce("1.0", key_, signer_);
  const json::Value older = json::parse(check().out);
  EXPECT_EQ(older.at("newer"), json::Value(false));
  EXPECT_EQ(older.find("download_page"), nullptr);

  // Signed by a key that is not trusted, or a signature over another version: refused.
  const ECPrivkey stranger(Bytes(32, 0x77));
  announce("99.0.0", stranger, public_key_to_p2pkh(stranger.get_public_key_bytes(true), &BitcoinMainnet()));
  const testing::RunResult untrusted = check();
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_NE((untrusted.out + untrusted.err).find("unable to check for updates"), std::string::npos) << untrusted.err;
  const std::string signature = base64_encode(key_.sign_message(to_bytes("99.0.1"), true));
  server_.route("/version", json_reply(R"({"version": "99.0.0", "signatures": {")" + signer_ + R"(": ")" + signature +
                                       R"("}})"));
  EXPECT_NE(check().exit_code, 0);
}

}  // namespace
}  // namespace halvoren
