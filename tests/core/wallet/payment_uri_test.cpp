// Payment URIs: the fields read from good ones, the exact refusal of bad ones, and URIs
// written by create_bip21_uri reading back to what went in.
#include "core/wallet/payment_uri.h"

#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {
namespace {

// Builds the address once from twenty 0x11 bytes as a pay-to-pubkey-hash address, and the static
// gives every test the same text.
const std::string &address_a() {
  static const std::string a = hash160_to_p2pkh(Bytes(20, 0x11));
  return a;
}

// A second valid address, of the script-hash kind, so the cases cover both address forms that
// parse_URI is shown to accept.
const std::string &address_b() {
  static const std::string b = hash160_to_p2sh(Bytes(20, 0x22));
  return b;
}

// Returns the message of the InvalidBitcoinURI that parse_URI throws, or "(accepted)" when it
// returns. A case that should be refused but parses then fails the comparison with a readable
// value. Any other exception type is not caught here and fails the test.
std::string error_of(std::string_view uri) {
  try {
    parse_URI(uri);
  } catch (const InvalidBitcoinURI &e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(PaymentUriParse, GoodUrisGiveTheirFields) {
  const std::string a = address_a(), b = address_b();
  struct Case {
    std::string uri;
    json::Object fields;
  };
  // The scheme is matched without regard to case and may be left out. Amounts are coins turned
  // into 10^-8 units, so 1.5 gives 150000000. Leading zeros and a missing integer part are
  // allowed. Digits past the eighth decimal are cut off, not rounded: 1.123456789 gives 112345678.
  // Values are percent-decoded with "+" read as a space, and a value with a malformed escape such
  // as "%zz" comes back unchanged. Empty pairs are skipped, a key without "=" maps to "", and time
  // and exp become integers.
  const std::vector<Case> cases = {
      {a, {{"address", a}}},
      {"zuno:" + b, {{"address", b}}},
      {"ZuNo:" + a + "?amount=1.5", {{"address", a}, {"amount", 150000000}}},
      {"zuno:" + a + "?amount=1.15", {{"address", a}, {"amount", 115000000}}},
      {"zuno:" + a + "?amount=0.00000001", {{"address", a}, {"amount", 1}}},
      {"zuno:" + a + "?amount=1.123456789", {{"address", a}, {"amount", 112345678}}},
      {"zuno:" + a + "?amount=0001.50", {{"address", a}, {"amount", 150000000}}},
      {"zuno:" + a + "?amount=.5", {{"address", a}, {"amount", 50000000}}},
      {"zuno:" + a + "?amount=18920902", {{"address", a}, {"amount", int64_t{1892090200000000}}}},
      {"zuno:" + a + "?amount=15X7", {{"address", a}, {"amount", 1}}},
      {"zuno:" + a + "?amount=12.5X9", {{"address", a}, {"amount", 125}}},
      {"zuno:" + a + "?amount=3X8", {{"address", a}, {"amount", 3}}},
      {"zuno:" + a + "?message=rent%20%26%20food+now&label=caf%C3%A9",
       {{"address", a}, {"message", "rent & food now"}, {"memo", "rent & food now"}, {"label", "café"}}},
      {"zuno:" + a + "?message=100%zz%2", {{"address", a}, {"message", "100%zz%2"}, {"memo", "100%zz%2"}}},
      // The query runs from the first "?" to the fragment.
      {"zuno:" + a + "?message=a?b=c#frag", {{"address", a}, {"message", "a?b=c"}, {"memo", "a?b=c"}}},
      {"zuno:" + a + "?&time=1700000000&&exp=600&flag",
       {{"address", a}, {"time", int64_t{1700000000}}, {"exp", 600}, {"flag", ""}}},
      {"zuno:" + a + "?sig=StV1DL6CwTryKyV", {{"address", a}, {"sig", "68656c6c6f20776f726c64"}}},
      {"zuno:?message=hi", {{"message", "hi"}, {"memo", "hi"}}},
      {"zuno:?address=" + a, {{"address", a}}},
      {"PAY:?r=https%3A%2F%2Fexample.com%2Fr%2F1", {{"r", "https://example.com/r/1"}}},
  };
  // SCOPED_TRACE tags each failure with its URI. The try turns an unexpected throw into one failed
  // case, so the rest of the table still runs.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    try {
      // Comparing the whole field set at once means an extra or missing key also fails, such as
      // the memo copy that each message produces.
      EXPECT_EQ(json::Value(parse_URI(c.uri)), json::Value(c.fields));
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(PaymentUriParse, BadUrisAreRefusedWithTheirReason) {
  const std::string a = address_a();
  std::string altered = a;
  // Only the last character changes, so the text keeps the look of an address but no longer
  // validates. Choosing 'y' when it was 'z' makes sure the character really differs.
  altered.back() = altered.back() == 'z' ? 'y' : 'z';
  // Amounts that round down to zero units are not positive (0.000000009 cuts to 0). Anything above
  // 18920902 coins, which is 1892090200000000 units, exceeds the supply. Any sign, exponent, word,
  // empty value or malformed X form is not a plain decimal number.
  const std::string amount = "failed to parse 'amount' field: ";
  const std::string not_plain = amount + "amount must be a plain decimal number";
  const std::string not_positive = amount + "amount must be more than 0";
  const std::string too_large = amount + "amount exceeds the coin supply";
  const std::string pay_only_r = "pay: scheme allowed only with \"r\" query";
  const std::string za = "zuno:" + a;
  // Text without a colon must be an address as a whole. A scheme other than zuno gives "Not a Zuno
  // URI", and so do an empty scheme and one after a slash. Keys are compared after decoding, so
  // "m%65ssage" clashes with "message", and an address in both the path and the query counts
  // twice. pay: needs an empty path and r as its only key. The path is taken literally, so "//"
  // becomes part of the rejected address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Not a Zuno address"},
      {"hello", "Not a Zuno address"},
      {altered, "Not a Zuno address"},
      {"bitcoin:" + a, "Not a Zuno URI"},
      {"zunocoin:" + a, "Not a Zuno URI"},
      {":" + a, "Not a Zuno URI"},
      {"x/zuno:" + a, "Not a Zuno URI"},
      {za + "?amount=1&amount=2", "Duplicate Key: amount"},
      {za + "?m%65ssage=a&message=b", "Duplicate Key: message"},
      {za + "?address=" + a, "Duplicate Key: address"},
      {"pay:" + a + "?r=https://example.com", pay_only_r},
      {"pay:?r=https://example.com&message=hi", pay_only_r},
      {"pay:?message=hi", pay_only_r},
      {"pay:", pay_only_r},
      {"zuno:" + altered, "Invalid Zuno address: " + altered},
      {"zuno://" + a, "Invalid Zuno address: //" + a},
      {"zuno:?address=hello", "Invalid Zuno address: hello"},
      {za + "?amount=-1", not_positive},
      {za + "?amount=-15X7", not_positive},
      {za + "?amount=0", not_positive},
      {za + "?amount=0.000000009", not_positive},
      {za + "?amount=9X0", not_positive},
      {za + "?amount=18920902.00000001", too_large},
      {za + "?amount=1892090200000001X8", too_large},
      {za + "?amount=1000000000000000000000000000000000000000", too_large},
      {za + "?amount=1e2", not_plain},
      {za + "?amount=NaN", not_plain},
      {za + "?amount=Infinity", not_plain},
      {za + "?amount=1.2.3", not_plain},
      {za + "?amount=%2B1", not_plain},
      {za + "?amount=+1", not_plain},
      {za + "?amount=", not_plain},
      {za + "?amount=.", not_plain},
      {za + "?amount=15X", not_plain},
      {za + "?amount=X7", not_plain},
      {za + "?amount=15X77", not_plain},
      {za + "?amount=15x7", not_plain},
      {za + "?amount=1.2.3X7", not_plain},
      {za + "?time=soon", "failed to parse 'time' field: not a whole number: 'soon'"},
      {za + "?exp=-5", "failed to parse 'exp' field: not a whole number: '-5'"},
      {za + "?time=99999999999999999999", "failed to parse 'time' field: number out of range: '99999999999999999999'"},
      {za + "?sig=0OIl", "failed to parse 'sig' field: Forbidden character 0 for base 58"},
      {za + "?message=%FF", "Invalid URI: the query is not UTF-8 text"},
  };
  for (const auto &[uri, error] : cases) {
    SCOPED_TRACE(uri);
    // A URI that parses shows as "(accepted)", not as an error text, so a wrongly accepted case is
    // easy to spot.
    EXPECT_EQ(error_of(uri), error);
  }
}

TEST(PaymentUriCreate, WritesTheQueryInOrderAndReadsBack) {
  const std::string a = address_a(), b = address_b();
  struct Case {
    std::string address;
    // Given in units. nullopt and 0 both leave amount out of the written URI, as the first two
    // cases show.
    std::optional<int64_t> amount;
    std::string message;
    // Written after amount and message, in the order given here, as the time, exp, label case
    // shows.
    std::vector<std::pair<std::string, std::string>> extra;
    std::string uri;
    json::Object fields;
  };
  const std::string odd_message = "rent & food/2+1=3 #1? 100% café";
  // Space, &, +, =, #, ?, % and the UTF-8 bytes are escaped, but "/" is left as it is. "+" must
  // become %2B because parse_URI reads a bare "+" as a space.
  const std::string odd_encoded = "rent%20%26%20food/2%2B1%3D3%20%231%3F%20100%25%20caf%C3%A9";
  // Amounts are written with trailing zeros dropped and no decimal point for whole coins:
  // 1892090200000000 units gives "18920902".
  const std::vector<Case> cases = {
      {a, std::nullopt, "", {}, "zuno:" + a, {{"address", a}}},
      {a, 0, "", {}, "zuno:" + a, {{"address", a}}},
      {b, 150000000, "", {}, "zuno:" + b + "?amount=1.5", {{"address", b}, {"amount", 150000000}}},
      {a, 1, "", {}, "zuno:" + a + "?amount=0.00000001", {{"address", a}, {"amount", 1}}},
      {a, 115000000, "hi", {}, "zuno:" + a + "?amount=1.15&message=hi",
       {{"address", a}, {"amount", 115000000}, {"message", "hi"}, {"memo", "hi"}}},
      {a, std::nullopt, odd_message, {}, "zuno:" + a + "?message=" + odd_encoded,
       {{"address", a}, {"message", odd_message}, {"memo", odd_message}}},
      {a, 1892090200000000, "", {{"time", "1700000000"}, {"exp", "600"}, {"label", "a/b c&d"}},
       "zuno:" + a + "?amount=18920902&time=1700000000&exp=600&label=a/b%20c%26d",
       {{"address", a}, {"amount", int64_t{1892090200000000}}, {"time", int64_t{1700000000}}, {"exp", 600},
        {"label", "a/b c&d"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    // The exact text and the round trip are both checked, so an encoding that parse_URI reads back
    // differently fails even when the text matches.
    const std::string uri = create_bip21_uri(c.address, c.amount, c.message, c.extra);
    EXPECT_EQ(uri, c.uri);
    try {
      EXPECT_EQ(json::Value(parse_URI(uri)), json::Value(c.fields));
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(PaymentUriCreate, RefusesIllegalKeysAndInvalidAddresses) {
  const std::string a = address_a();
  // An empty key, or one containing a space, "=", "&", "/", "%" or non-ASCII bytes, must be
  // refused with the key in the message. The valid "ok" pair before it shows that one bad key
  // fails the whole call.
  for (const std::string key : {"", "a b", "a=b", "a&b", "a/b", "caf\xC3\xA9", "r%"}) {
    SCOPED_TRACE(key);
    try {
      create_bip21_uri(a, 1, "", {{"ok", "1"}, {key, "v"}});
      // Reached only when the call returned. An exception other than HalvorenError is not caught
      // and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const HalvorenError &e) {
      EXPECT_EQ(std::string(e.what()), "illegal key for URI: " + key);
    }
  }
  // Letters, digits and "-", "_", ".", "~" pass through a key unescaped.
  EXPECT_EQ(create_bip21_uri(a, 1, "", {{"A-z_0.9~", "v"}}), "zuno:" + a + "?amount=0.00000001&A-z_0.9~=v");
  // An invalid address gives an empty string, not an exception as a bad key does. A valid address
  // with one extra character counts as invalid.
  EXPECT_EQ(create_bip21_uri("", 1, "hi"), "");
  EXPECT_EQ(create_bip21_uri("hello", 1, "hi"), "");
  EXPECT_EQ(create_bip21_uri(a + "x", 1, "hi"), "");
}

}  // namespace
}  // namespace halvoren
