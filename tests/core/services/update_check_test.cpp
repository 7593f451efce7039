// The update check: announcements signed here with test keys, version comparison, and
// fetching from a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "core/foundations/address.h"
#include "core/foundations/base64.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/coroutine_frames.h"
#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/services/update_check.h"
#include "support/http_test_server.h"
#include "support/run_coroutine.h"

namespace halvoren {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::run_coroutine;

// Test signing identity: a private key made of 32 copies of one byte, plus the P2PKH address of
// its compressed public key under mainnet parameters.
struct Signer {
  ECPrivkey key;
  std::string address;  // mainnet, compressed key

  // The address is always derived with BitcoinMainnet. This is why the testnet case below can
  // still expect the release signer to be accepted.
  explicit Signer(uint8_t fill)
      : key(Bytes(32, fill)), address(public_key_to_p2pkh(key.get_public_key_bytes(true), &BitcoinMainnet())) {}

  std::string sign(const std::string &text) const { return base64_encode(key.sign_message(to_bytes(text), true)); }
};

// Function-local statics derive each key once, on first use, and every test shares it. The fills
// 0x11, 0x22 and 0x33 give three distinct keys.
const Signer &release_signer() {
  static const Signer signer(0x11);
  return signer;
}
const Signer &second_signer() {
  static const Signer signer(0x22);
  return signer;
}
// The stranger's address never appears in `trusted()`, so its valid signatures must not be enough.
const Signer &stranger() {
  static const Signer signer(0x33);
  return signer;
}

// Trusted list holding the release signer then the second signer. Each check in this file passes
// it, except the empty-list and default-settings cases.
const std::vector<std::string> &trusted() {
  static const std::vector<std::string> addresses{release_signer().address, second_signer().address};
  return addresses;
}

using Signatures = std::vector<std::pair<std::string, json::Value>>;

// Builds {"version": ..., "signatures": {address: signature}}. Signature values are json::Value,
// so a case can put a number such as 65 where text belongs.
std::string announcement(const std::string &version, const Signatures &signatures) {
  json::Object sigs;
  for (const auto &[address, signature] : signatures) sigs.set(address, signature);
  json::Object doc;
  doc.set("version", version);
  doc.set("signatures", std::move(sigs));
  return json::dump(doc);
}

// A well-formed announcement signed by the release signer over `version` exactly as given, padding
// included.
std::string signed_announcement(const std::string &version) {
  return announcement(version, {{release_signer().address, release_signer().sign(version)}});
}

// The text of the HalvorenError `check` throws; "(accepted)" when it returns.
std::string rejection(const std::function<std::string()> &check) {
  // Wrapping the returned version as "(accepted X)" keeps acceptance apart from any error text.
  // Exceptions other than HalvorenError get a prefix, so a wrong exception type shows as a
  // mismatch instead of escaping the test.
  try {
    return "(accepted " + check() + ")";
  } catch (const HalvorenError &e) {
    return e.what();
  } catch (const std::exception &e) {
    return std::string("not a HalvorenError: ") + e.what();
  }
}

// Everything logged to the console while `action` runs, every level shown.
std::string logged_during(const std::function<void()> &action) {
  // The "*" verbosity shows every logger, so debug lines such as "valid sig ..." reach stderr.
  // Capture starts before `action` and is read right after it.
  logging_detail::apply_verbosity("*", "");
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

// Defaults: both URLs parse as HTTPS, the timeout is 120s, and the single trusted address is the
// mainnet P2PKH of twenty zero bytes, which none of this file's signers match.
TEST(UpdateCheckSettings, DefaultsPointAtHttpsAndAMainnetAddressNobodyCanSignFor) {
  const UpdateCheckSettings settings;
  EXPECT_TRUE(parse_http_url(settings.url).https);
  EXPECT_TRUE(parse_http_url(settings.download_page).https);
  ASSERT_EQ(settings.trusted_addresses.size(), 1u);
  EXPECT_EQ(settings.trusted_addresses[0], hash160_to_p2pkh(Bytes(20, 0), &BitcoinMainnet()));
  EXPECT_EQ(settings.timeout, 120s);
}

TEST(UpdateCheckAnnouncement, AcceptsTheTrustedSignatureOverTheVersionAsReceived) {
  // Signed over the text with its white space; returned without it.
  const std::string padded = " 4.0.10.0\n";
  // The signature covers the padded text, yet the returned version has the space and newline
  // stripped.
  EXPECT_EQ(check_announcement(signed_announcement(padded), trusted()), "4.0.10.0");
  EXPECT_TRUE(is_newer(check_announcement(signed_announcement("4.0.10.0"), trusted())));
  // A version equal to the running one is not newer.
  EXPECT_FALSE(is_newer(check_announcement(signed_announcement(std::string(HALVOREN_VERSION)), trusted())));

  // A signature over the stripped text does not cover the text as sent.
  const std::string over_stripped =
      announcement(padded, {{release_signer().address, release_signer().sign("4.0.10.0")}});
  EXPECT_EQ(rejection([&] { return check_announcement(over_stripped, trusted()); }),
            "no valid signature for version announcement");

  // Verified with mainnet address parameters whatever chain is selected.
  set_testnet();
  // The chain is switched back to mainnet before the assertion, so later tests run on mainnet
  // whatever the outcome.
  const std::string on_testnet = rejection([] { return check_announcement(signed_announcement("4.1"), trusted()); });
  set_mainnet();
  EXPECT_EQ(on_testnet, "(accepted 4.1)");
}

TEST(UpdateCheckAnnouncement, TheFirstValidTrustedSignatureWins) {
  const std::string version = "4.0.10.0";
  // A stranger's valid signature and a bad one by a trusted address come first; a stranger's
  // malformed signature is skipped unread.
  const std::string body = announcement(version, {{stranger().address, stranger().sign(version)},
                                                  {"not an address", "%%%"},
                                                  {release_signer().address, release_signer().sign("4.0.9.9")},
                                                  {second_signer().address, second_signer().sign(version)}});
  std::string result;
  const std::string log = logged_during([&] { result = check_announcement(body, trusted()); });
  EXPECT_EQ(result, version);
  EXPECT_NE(log.find("valid sig for version announcement '4.0.10.0' from address '" + second_signer().address + "'"),
            std::string::npos)
      << log;
  // No log line names the stranger, so signatures from untrusted addresses are not reported as
  // valid.
  EXPECT_EQ(log.find("from address '" + stranger().address + "'"), std::string::npos) << log;

  // With both trusted signatures valid, the earlier one is taken.
  const std::string both = announcement(version, {{release_signer().address, release_signer().sign(version)},
                                                  {second_signer().address, second_signer().sign(version)}});
  // Only the release signer is logged, so checking stops at the first valid trusted signature and
  // never reaches the second.
  const std::string log2 = logged_during([&] { result = check_announcement(both, trusted()); });
  EXPECT_NE(log2.find("from address '" + release_signer().address + "'"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("from address '" + second_signer().address + "'"), std::string::npos) << log2;
}

// Only the expected prefix of each error is compared, because some messages go on with parser
// detail or a size.
TEST(UpdateCheckAnnouncement, RejectsUntrustedBadAndMalformedDocuments) {
  const std::string v = "4.0.10.0";
  const std::string mine = release_signer().address;
  const std::string no_valid = "no valid signature for version announcement";
  // A 65-byte compact signature; dropping its first byte makes the 64-byte case.
  const Bytes sig = release_signer().key.sign_message(to_bytes(v), true);
  const struct {
    const char *name;
    std::string body;
    std::string error;
  } cases[] = {
      {"signed by a stranger only", announcement(v, {{stranger().address, stranger().sign(v)}}), no_valid},
      {"stranger's signature under a trusted address", announcement(v, {{mine, stranger().sign(v)}}), no_valid},
      {"signature over another version", announcement(v, {{mine, release_signer().sign("4.0.10.1")}}), no_valid},
      {"signature for the uncompressed key",
       announcement(v, {{mine, base64_encode(release_signer().key.sign_message(to_bytes(v), false))}}), no_valid},
      {"no signatures", announcement(v, {}), no_valid},
      {"not JSON", "version: 4.0.10.0", "version announcement is not JSON: "},
      {"empty body", "", "version announcement is not JSON: "},
      {"an array", "[\"4.0.10.0\"]", "version announcement is not a JSON object"},
      {"version a number", R"({"version": 4, "signatures": {}})", "version announcement has no text member 'version'"},
      {"version missing", R"({"signatures": {}})", "version announcement has no text member 'version'"},
      {"signatures a list", R"({"version": "4", "signatures": []})",
       "version announcement has no object member 'signatures'"},
      {"signatures missing", R"({"version": "4"})", "version announcement has no object member 'signatures'"},
      {"signature not text", announcement(v, {{mine, 65}}), "signature from address '" + mine + "' is not text"},
      {"signature not Base64", announcement(v, {{mine, "not base64!"}}),
       "signature from address '" + mine + "' is not Base64"},
      {"signature of 64 bytes", announcement(v, {{mine, base64_encode(Bytes(sig.begin() + 1, sig.end()))}}),
       "signature from address '" + mine + "' is 64 bytes, not 65"},
      {"body too large", signed_announcement(v) + std::string(kMaxAnnouncementSize, ' '),
       "version announcement too large: "},
  };
  // `substr(0, size)` compares just the prefix. An "(accepted ...)" result fails it for every
  // case.
  for (const auto &c : cases) {
    const std::string error = rejection([&] { return check_announcement(c.body, trusted()); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
  // Nothing is trusted when the list is empty.
  EXPECT_EQ(rejection([&] { return check_announcement(signed_announcement(v), {}); }), no_valid);
}

// Numbers are dot-separated decimals read until the first letter, as "1e5" gives {1}. Empty parts,
// signs, spaces, underscores and values above 2147483647 make the whole text not comparable, and
// it yields {}.
TEST(UpdateCheckVersions, NumbersAreReadUpToTheFirstLetter) {
  const struct {
    std::string text;
    std::vector<int> numbers;
  } cases[] = {
      {"4.0.9.4", {4, 0, 9, 4}},
      {"4.1.0rc1", {4, 1, 0}},
      {"10", {10}},
      {"2147483647", {2147483647}},
      {"1e5", {1}},
      {"4.1" + std::string(100000, 'x'), {4, 1}},
      // Not comparable.
      {"", {}},
      {".", {}},
      {"4..1", {}},
      {"4.", {}},
      {".4", {}},
      {"rc1", {}},
      {"4.-1", {}},
      {"-4", {}},
      {"4.-0", {}},
      {" 4.1", {}},
      {"4.1 ", {}},
      {"4_1", {}},
      {"2147483648", {}},
      {"99999999999999999999", {}},
      {std::string(100000, '9'), {}},
      {[] {
         // Text of 50001 numbers, "1.1.…1", which the expected result treats as not comparable.
         std::string dots;
         for (int i = 0; i < 50000; ++i) dots += "1.";
         return dots + "1";
       }(),
       {}},
  };
  // Failure messages show only the first 40 characters, since some inputs are 100000 long.
  for (const auto &c : cases) EXPECT_EQ(version_numbers(c.text), c.numbers) << c.text.substr(0, 40);
}

TEST(UpdateCheckVersions, NewerComparesNumbersNotText) {
  const struct {
    std::string latest;
    std::string running;
    bool newer;
  } cases[] = {
      {"4.0.10.0", "4.0.9.4", true},
      {"4.0.9.4", "4.0.10.0", false},
      {"4.0.9.4", "4.0.9.4", false},
      {"4.1.0rc1", "4.0.9.4", true},
      {"4.0.9.4rc1", "4.0.9.4", false},
      {"4.0.9.4.1", "4.0.9.4", true},
      {"4.0.9", "4.0.9.4", false},
      {"5", "4.0.9.4", true},
      {"10.0", "9.99", true},
      // Hostile text on either side is never newer.
      {"", "4.0.9.4", false},
      {".", "4.0.9.4", false},
      {"99999999999999999999", "4.0.9.4", false},
      {"5.-1", "4.0.9.4", false},
      {std::string(100000, '9'), "4.0.9.4", false},
      {"5.0", "", false},
      {"5.0", "x", false},
  };
  // As above, messages are cut to 40 characters of the latest version.
  for (const auto &c : cases) EXPECT_EQ(is_newer(c.latest, c.running), c.newer) << c.latest.substr(0, 40) << " vs " << c.running;
  // Against the running version.
  EXPECT_FALSE(is_newer(HALVOREN_VERSION));
  EXPECT_TRUE(is_newer("4.0.10.0"));
  EXPECT_FALSE(is_newer("4.0.9.3"));
}

// Each test gets its own io_context and loopback server. `settings` aims the check at a path on
// that server with the test keys, and `fetch` runs the coroutine on `io_` for at most 20s.
class UpdateCheckFetch : public ::testing::Test {
 protected:
  // The default 10s timeout is shortened only for the slow-reply case.
  UpdateCheckSettings settings(const std::string &path, std::chrono::milliseconds timeout = 10s) const {
    UpdateCheckSettings s;
    s.url = server_.url(path);
    s.trusted_addresses = trusted();
    s.timeout = timeout;
    return s;
  }

  // `send` defaults to the real http_request, and tests can pass a recording or failing sender
  // instead.
  std::optional<std::string> fetch(UpdateCheckSettings s, HttpSend send = http_request) {
    return run_coroutine(io_, fetch_latest_version(std::move(s), std::move(send)), 20s);
  }

  boost::asio::io_context io_;
  HttpTestServer server_;
};

// Neither application/octet-stream nor an empty content type stops the body from being checked.
TEST_F(UpdateCheckFetch, FetchesAndAcceptsWhateverTheContentType) {
  server_.route("/version", HttpTestReply{200, "application/octet-stream", signed_announcement("4.0.10.0")});
  server_.route("/plain", HttpTestReply{200, "", signed_announcement("4.0.10.1")});
  EXPECT_EQ(fetch(settings("/version")), "4.0.10.0");
  EXPECT_EQ(fetch(settings("/plain")), "4.0.10.1");
  const std::vector<HttpTestRequest> seen = server_.requests();
  // Exactly two requests were recorded for two fetches, one request per fetch.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/version");
}

// Every failure returns nullopt instead of throwing, and logs "got exception: '...'". An unrouted
// path answers 404, and the slow handler sleeps 1500ms against a 200ms timeout.
TEST_F(UpdateCheckFetch, EveryFailureGivesNothing) {
  const std::string good = signed_announcement("4.0.10.0");
  server_.route("/error", HttpTestReply{500, "application/json", good});
  server_.route("/huge", HttpTestReply{200, "application/json", good + std::string(kMaxAnnouncementSize, ' ')});
  server_.route("/unsigned", HttpTestReply{200, "application/json", announcement("4.0.10.0", {})});
  server_.route("/html", HttpTestReply{200, "text/html", "<html>moved</html>"});
  server_.route("/slow", [good](const HttpTestRequest &) {
    std::this_thread::sleep_for(1500ms);
    return HttpTestReply{200, "application/json", good};
  });
  const struct {
    const char *path;
    std::chrono::milliseconds timeout;
    std::string logged;
  } cases[] = {
      {"/missing", 10s, "got exception: 'HTTP error 404'"},
      {"/error", 10s, "got exception: 'HTTP error 500'"},
      {"/huge", 10s, "got exception: '"},
      {"/unsigned", 10s, "got exception: 'no valid signature for version announcement'"},
      {"/html", 10s, "got exception: 'version announcement is not JSON: "},
      {"/slow", 200ms, "got exception: 'HTTP request timed out'"},
  };
  for (const auto &c : cases) {
    // Preset to a non-empty value, so a fetch that never assigns `result` would fail the nullopt
    // check.
    std::optional<std::string> result{"unset"};
    const std::string log = logged_during([&] { result = fetch(settings(c.path, c.timeout)); });
    EXPECT_EQ(result, std::nullopt) << c.path;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.path << ": " << log;
  }
}

// The recording sender shows the request fetch_latest_version builds: a GET of the configured URL
// with the configured timeout and max_body set to kMaxAnnouncementSize.
TEST_F(UpdateCheckFetch, AsksForABoundedBodyWithinTheTimeoutAndLetsCancellationThrough) {
  std::vector<HttpRequest> sent;
  HttpSend recording = [&sent](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    sent.push_back(request);
    HttpResponse response{200, {{"content-type", "text/plain"}}, signed_announcement("4.0.10.0")};
    co_return response;
  };
  // text/plain is accepted too, and 1234ms is an arbitrary value for checking that the timeout is
  // passed through.
  EXPECT_EQ(fetch(settings("/version", 1234ms), recording), "4.0.10.0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, server_.url("/version"));
  EXPECT_EQ(sent[0].timeout, 1234ms);
  EXPECT_EQ(sent[0].max_body, kMaxAnnouncementSize);

  // The co_return makes this lambda a coroutine, so the throw happens inside the awaitable.
  // operation_aborted must then reach the caller, unlike the failures above that turn into
  // nullopt.
  HttpSend cancelled = [](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    HttpResponse never;
    co_return never;
  };
  EXPECT_THROW(fetch(settings("/version"), cancelled), boost::system::system_error);
}

}  // namespace
}  // namespace halvoren
