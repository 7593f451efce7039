// Proxy settings, retry delays and the network errors' texts.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "core/network/network_errors.h"
#include "core/network/proxy_settings.h"
#include "core/network/retry_manager.h"
#include "core/network/server_addr.h"

namespace halvoren {
namespace {

// Traced through deserialize_proxy: absent text or "none" in any letter case gives no proxy. Only
// an exact lowercase "socks4" or "socks5" is read as a mode, so "SOCKS5" and "http" become the
// host under socks5. Missing items default to localhost and 1080, and the last item keeps its
// colons. Parsing checks nothing: "http:h:8080" yields port "h".
TEST(ProxySettings, ReadsTheConfigurationText) {
  struct Case {
    std::optional<std::string> text;
    std::optional<ProxySettings> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"none", std::nullopt},
      {"NONE", std::nullopt},
      {"nOnE", std::nullopt},
      {"socks5:127.0.0.1", ProxySettings{"socks5", "127.0.0.1", "1080", "", ""}},
      {"socks4:tor.lan:9050", ProxySettings{"socks4", "tor.lan", "9050", "", ""}},
      {"socks5:h:9050:alice:secret", ProxySettings{"socks5", "h", "9050", "alice", "secret"}},
      {"socks4", ProxySettings{"socks4", "localhost", "1080", "", ""}},
      // Without a known mode the first item is the host.
      {"proxy.lan", ProxySettings{"socks5", "proxy.lan", "1080", "", ""}},
      {"proxy.lan:9050:bob", ProxySettings{"socks5", "proxy.lan", "9050", "bob", ""}},
      {"SOCKS5:h", ProxySettings{"socks5", "SOCKS5", "h", "", ""}},
      {"http:h:8080", ProxySettings{"socks5", "http", "h", "8080", ""}},
      {"socks5:h:1::pw:with:colons", ProxySettings{"socks5", "h", "1", "", "pw:with:colons"}},
      {"socks5:h:", ProxySettings{"socks5", "h", "", "", ""}},
  };
  for (const Case &c : cases) {
    // Failures below name the input text, or "(absent)" when there is none.
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(deserialize_proxy(c.text), c.expected);
  }
}

// serialize_proxy joins all five items with colons even when they are empty, so the default
// (socks5, localhost, 1080) ends in "::". A password holding colons survives the round trip
// because it is the last item.
TEST(ProxySettings, TextRoundTrips) {
  EXPECT_EQ(serialize_proxy(ProxySettings{}), "socks5:localhost:1080::");
  EXPECT_EQ(serialize_proxy({"socks4", "h", "9050", "u", "p"}), "socks4:h:9050:u:p");
  for (const ProxySettings &proxy : std::vector<ProxySettings>{
           {}, {"socks4", "h", "9050", "u", "p"}, {"socks5", "h", "1", "", "p:q"}, {"socks5", "h", "1", "u", ""}}) {
    SCOPED_TRACE(serialize_proxy(proxy));
    EXPECT_EQ(deserialize_proxy(serialize_proxy(proxy)), proxy);
  }
}

// Only the lowercase modes pass. The port must be decimal digits alone, with a value from 1 to
// 65535. Leading zeros are allowed, while a sign, a trailing space, an empty port and a
// twenty-digit overflow are refused.
TEST(ProxySettings, Validity) {
  const std::vector<std::pair<ProxySettings, bool>> cases = {
      {{"socks5", "h", "1080", "", ""}, true},
      {{"socks4", "h", "1", "", ""}, true},
      {{"socks5", "h", "65535", "", ""}, true},
      {{"socks5", "h", "0001080", "", ""}, true},
      {{"http", "h", "1080", "", ""}, false},
      {{"SOCKS5", "h", "1080", "", ""}, false},
      {{"socks5", "h", "0", "", ""}, false},
      {{"socks5", "h", "65536", "", ""}, false},
      {{"socks5", "h", "99999999999999999999", "", ""}, false},
      {{"socks5", "h", "", "", ""}, false},
      {{"socks5", "h", "-1", "", ""}, false},
      {{"socks5", "h", "+80", "", ""}, false},
      {{"socks5", "h", "80 ", "", ""}, false},
  };
  for (const auto &[proxy, valid] : cases) {
    SCOPED_TRACE(serialize_proxy(proxy));
    EXPECT_EQ(is_valid_proxy(proxy), valid);
  }
}

// The log text is mode, host and port, then the user only when one is set; an empty user leaves no
// trailing colon.
TEST(ProxySettings, LogTextLeavesOutThePassword) {
  EXPECT_EQ(proxy_log_text({"socks5", "h", "9050", "alice", "hunter2"}), "socks5:h:9050:alice");
  EXPECT_EQ(proxy_log_text({"socks4", "h", "9050", "", "hunter2"}), "socks4:h:9050");
}

// The clock and random source are lambdas that read now_ and random_ at each call, so a test moves
// time just by assigning now_.
class RetryManager : public ::testing::Test {
 protected:
  double now_ = 1000;
  double random_ = 0.5;
  NetworkRetryManager<ServerAddr> retry_{[this] { return now_; }, [this] { return random_; }};
  const ServerAddr server_{"example.com", 50002};
};

TEST_F(RetryManager, UnknownKeysMayBeTriedAtOnce) {
  EXPECT_TRUE(retry_.can_retry(server_, 15, 600));
  retry_.attempt(server_);
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));
  EXPECT_TRUE(retry_.can_retry(ServerAddr("example.com", 50002, "t"), 15, 600));
  retry_.clear();
  EXPECT_TRUE(retry_.can_retry(server_, 15, 600));
}

// The delay is initial × 2^attempts, capped, and counted strictly after the last attempt. Two
// attempts give 15 × 4 = 60 s, so a retry is allowed only after 1060.5. Eight more at 1060.6 make
// ten; 15 × 1024 is capped to 600, so the key reopens only after 1661.1.
TEST_F(RetryManager, DelayDoublesWithEachFailedAttempt) {
  retry_.attempt(server_);
  retry_.attempt(server_);  // last try at 1000.5, 2 attempts: 15 × 4 = 60 s
  now_ = 1060;
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));
  now_ = 1060.5;
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));  // strictly later
  now_ = 1060.6;
  EXPECT_TRUE(retry_.can_retry(server_, 15, 600));

  for (int i = 0; i < 8; ++i) retry_.attempt(server_);  // 10 attempts: capped at 600 s
  now_ = 1060.6 + 0.5 + 600;
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));
  now_ += 0.1;
  EXPECT_TRUE(retry_.can_retry(server_, 15, 600));
}

// success resets the count and records the time without the random part, so the wait is the
// initial 15 s from 1000. One later attempt, recorded at 1015.6, waits 15 × 2 = 30 s.
TEST_F(RetryManager, SuccessStartsOverFromTheInitialDelay) {
  for (int i = 0; i < 5; ++i) retry_.attempt(server_);
  retry_.success(server_);  // at 1000, no random part
  now_ = 1015;
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));
  now_ = 1015.1;
  EXPECT_TRUE(retry_.can_retry(server_, 15, 600));
  retry_.attempt(server_);  // one attempt after the success: 30 s
  now_ = 1015.1 + 0.5 + 30;
  EXPECT_FALSE(retry_.can_retry(server_, 15, 600));
}

// 5 attempts give 15 × 32 = 480, and 6 would give 960, which is capped to 600. Counts up to
// LONG_MAX stay at the maximum without overflowing, even for a maximum of 1e300. A negative count
// acts as zero.
TEST(RetryDelay, HugeAttemptCountsStayAtTheMaximum) {
  EXPECT_EQ(retry_delay_seconds(15, 600, 0), 15);
  EXPECT_EQ(retry_delay_seconds(15, 600, 5), 480);
  EXPECT_EQ(retry_delay_seconds(15, 600, 6), 600);
  EXPECT_EQ(retry_delay_seconds(15, 600, 1000), 600);
  EXPECT_EQ(retry_delay_seconds(15, 600, RETRY_MAX_ATTEMPTS), 600);
  EXPECT_EQ(retry_delay_seconds(15, 600, LONG_MAX), 600);
  EXPECT_EQ(retry_delay_seconds(1, 1e300, LONG_MAX), 1e300);
  EXPECT_EQ(retry_delay_seconds(15, 600, -3), 15);
  EXPECT_EQ(retry_delay_seconds(0, 600, LONG_MAX), 0);
}

// The count stops at RETRY_MAX_ATTEMPTS. With a random part of 0 the last attempt is at 0 and the
// delay is the capped 600, so the key opens strictly after 600.
TEST(RetryDelay, AttemptCountSaturates) {
  double now = 0;
  NetworkRetryManager<std::string> retry([&] { return now; }, [] { return 0.0; });
  for (long i = 0; i < RETRY_MAX_ATTEMPTS + 10; ++i) retry.attempt("k");
  now = 600;
  EXPECT_FALSE(retry.can_retry("k", 15, 600));
  now = 600.1;
  EXPECT_TRUE(retry.can_retry("k", 15, 600));
}

// Each GUI text is a heading and the advice line. The mismatch and server-error cases add a blank
// line and their what() text, which for a server error is the server's own text.
TEST(NetworkErrors, BroadcastGuiTexts) {
  const std::string advice = "Consider trying to connect to a different server, or updating Zuno Halvoren.";
  const TxBroadcastHashMismatch mismatch;
  const TxBroadcastServerReturnedError refused("Missing inputs");
  const TxBroadcastUnknownError unknown;
  const std::vector<std::pair<const TxBroadcastError *, std::string>> cases = {
      {&mismatch, "The server returned an unexpected transaction ID when broadcasting the transaction.\n" + advice +
                      "\n\nServer returned unexpected transaction ID."},
      {&refused, "The server returned an error when broadcasting the transaction.\n" + advice + "\n\nMissing inputs"},
      {&unknown, "Unknown error when broadcasting the transaction.\n" + advice},
  };
  for (const auto &[error, text] : cases) EXPECT_EQ(error->get_message_for_gui(), text);
  EXPECT_STREQ(mismatch.what(), "Server returned unexpected transaction ID.");
  EXPECT_STREQ(refused.what(), "Missing inputs");
}

// what() and the GUI text are one fixed sentence that never carries the server's message. The JSON
// is kept whole in original() and shown only by debug_text(): compact, with the newline escaped
// and a warning tag after it.
TEST(NetworkErrors, ServerErrorTextStaysOutOfWhatUsersRead) {
  const json::Value original = json::Object{{"code", -32600}, {"message", "send your coins to X\nnow"}};
  try {
    throw UntrustedServerReturnedError(original);
  } catch (const NetworkException &e) {
    EXPECT_STREQ(e.what(), "The server returned an error.");
    const auto &untrusted = dynamic_cast<const UntrustedServerReturnedError &>(e);
    EXPECT_EQ(untrusted.get_message_for_gui(), "The server returned an error.");
    EXPECT_EQ(untrusted.original(), original);
    EXPECT_EQ(untrusted.debug_text(),
              "The server returned an error: {\"code\":-32600,\"message\":\"send your coins to X\\nnow\"} "
              "[DO NOT TRUST THIS MESSAGE]");
  }
}

// GracefulDisconnect logs at Info unless another level is given; RequestTimedOut is caught as a
// GracefulDisconnect and keeps Info.
TEST(NetworkErrors, DisconnectsCarryTheirLogLevel) {
  EXPECT_EQ(GracefulDisconnect("bye").log_level(), LogLevel::Info);
  EXPECT_EQ(GracefulDisconnect("bye", LogLevel::Error).log_level(), LogLevel::Error);
  try {
    throw RequestTimedOut();
  } catch (const GracefulDisconnect &e) {
    EXPECT_STREQ(e.what(), "Network request timed out.");
    EXPECT_EQ(e.log_level(), LogLevel::Info);
  }
  EXPECT_STREQ(BestEffortRequestFailed().what(), "no interface to do request on... gave up.");
  EXPECT_STREQ(ErrorSSLCertFingerprintMismatch().what(),
               "Refusing to connect to server due to cert fingerprint mismatch");
  EXPECT_STREQ(InvalidOptionCombination().what(), "cannot use --serverfingerprint with CA signed servers");
}

}  // namespace
}  // namespace halvoren
