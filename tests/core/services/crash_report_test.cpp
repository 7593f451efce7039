// The crash report: secrets scrubbed from the exception text, the report's fields from
// a recorded throw, and its JSON and HTML forms.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundations/json.h"
#include "core/foundations/throw_trace.h"
#include "core/services/crash_report.h"

namespace halvoren {
namespace {

// Shaped like secrets (made up for the test, owning nothing).
const std::string kWif = "KyCrashTestWifKeyx1x2x3x4x5x6x7x8x9xAxBxCxDxExFxGxHx";
// Invented strings, each shaped like one kind of secret the scrubber must catch.
const std::string kXprv =
    "xprv9s21ZrQH143K2CrashTestExtendedKeyAbCdEfGhJkMnPqRsTuVwXyZ23456789abcdefghijkmnopqrstuvwxyzABCDE";
const std::string kHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Each row names a secret that must vanish and a part of the text that must stay.
TEST(CrashReportScrub, SecretsAreRedactedAndOrdinaryTextKept) {
  struct Case {
    std::string text;
    std::string secret;  // must be gone ("" for none)
    std::string kept;    // must stay
  };
  // The seed is caught both as spaced words and as a comma-separated list; a path and a short hex
  // word are not secrets and must come back unchanged.
  const std::vector<Case> cases = {
      {"cannot sign with " + kWif + " now", kWif, "cannot sign with "},
      {"bad key: " + kXprv, kXprv, "bad key: "},
      {"hash " + kHex + " mismatch", kHex, " mismatch"},
      {"Seed: '" + kSeed + "'", "sausage", "Seed: '"},
      {"Words: " + std::string("legal, winner, thank, year, wave, sausage, worth, useful, legal, winner, thank, yellow"),
       "sausage", "Words: "},
      {"Wallet file not found: /home/u/.halvoren-zuno/wallets/default_wallet", "",
       "Wallet file not found: /home/u/.halvoren-zuno/wallets/default_wallet"},
      {"HTTP error 500 from deadbeef", "", "HTTP error 500 from deadbeef"},
      // A sentence has short words between its long ones; a seed has none.
      {"the wallet was not ready so the user had to try again later", "", "the wallet was not ready"},
  };
  for (const auto &c : cases) {
    const std::string out = scrub_secrets(c.text);
    // A row with a secret needs the secret gone and a "<redacted>" marker in its place; a row
    // without one needs the text back exactly.
    if (!c.secret.empty()) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      EXPECT_NE(out.find("<redacted>"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.text);
    }
    EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  }
}

struct PlantedFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// noinline keeps the function's own frame, so the report can name it as the throw site.
[[gnu::noinline]] void fail_while_signing() { throw PlantedFailure("<sign> failed for " + kWif + " seed " + kSeed); }

TEST(CrashReport, FieldsJsonAndHtml) {
  const bool was_on = throw_tracing();
  // Tracing is switched on only around the throw, since the stack is recorded when the exception
  // is thrown, and the old setting is restored afterwards.
  set_throw_tracing(true);
  std::exception_ptr e;
  try {
    fail_while_signing();
  } catch (...) {
    e = std::current_exception();
  }
  set_throw_tracing(was_on);

  // Wallet types are given out of order; the report holds them sorted and joined with a comma.
  const CrashReport r = make_crash_report(e, throw_stack(e), {"standard", "imported"}, "it broke");
  EXPECT_EQ(r.id_name, "halvoren::(anonymous namespace)::fail_while_signing()");
  EXPECT_NE(r.id_file.find("crash_report_test.cpp"), std::string::npos);
  EXPECT_EQ(r.id_type, "halvoren::(anonymous namespace)::PlantedFailure");
  ASSERT_FALSE(r.stack.empty());
  // The stack runs outermost first, so its last frame is the throwing function itself.
  EXPECT_EQ(r.stack.back().function, r.id_name);  // outermost first, throw site last
  EXPECT_EQ(r.wallet_type, "imported,standard");
  EXPECT_FALSE(r.app_version.empty());
  EXPECT_FALSE(r.os.empty());
  EXPECT_EQ(r.os.find('\n'), std::string::npos);

  const std::string json_text = json::dump(r.to_json());
  // The JSON holds neither the WIF nor a seed word, though both were in the exception text.
  for (const std::string &secret : {kWif, std::string("sausage")}) EXPECT_EQ(json_text.find(secret), std::string::npos);
  const json::Object doc = r.to_json();
  std::vector<std::string> keys;
  for (const auto &[key, value] : doc) keys.push_back(key);
  // The keys are compared in order, so the order to_json inserts them in is part of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"exc_string", "stack", "id", "app_version", std::string(kRuntimeVersionKey),
                                            "os", "wallet_type", "locale", "description"}));
  EXPECT_EQ(doc.at("id").as_object().at("name").as_string(), r.id_name);
  const std::string last_frame = doc.at("stack").as_array().back().as_string();
  EXPECT_NE(last_frame.find("line "), std::string::npos);
  EXPECT_NE(last_frame.find("throw PlantedFailure"), std::string::npos) << last_frame;  // the source line
  EXPECT_EQ(doc.at("description").as_string(), "it broke");

  const std::string html = r.to_html();
  // rfind from position 0 is a starts-with check: the HTML opens with the traceback.
  EXPECT_EQ(html.rfind("<h2>Traceback</h2>\n<pre>Traceback (most recent call last):", 0), 0u) << html;
  EXPECT_NE(html.find("&lt;sign&gt; failed"), std::string::npos);
  // Angle brackets from the exception text are escaped in the HTML.
  EXPECT_EQ(html.find("<sign>"), std::string::npos);
  EXPECT_NE(html.find("<h2>Additional information</h2>"), std::string::npos);
  EXPECT_NE(html.find("<li>Wallet type: imported,standard</li>"), std::string::npos);
  EXPECT_EQ(html.find(kWif), std::string::npos);

  // With no stack and no wallet types the wallet type reads "unknown".
  EXPECT_EQ(make_crash_report(e, {}, {}).wallet_type, "unknown");
}

}  // namespace
}  // namespace halvoren
