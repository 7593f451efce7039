// Reading and writing payment URIs.
#include "core/wallet/payment_uri.h"

#include <charconv>
#include <cstdio>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/decimal.h"
#include "core/foundations/units.h"

namespace halvoren {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unreserved(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// RFC 3986 unreserved characters stay, and "/" too (it needs no escaping in a query);
// every other byte becomes %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c) || c == '/') {
      out += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One name or value of a form-encoded query: "+" is a blank, "%XX" a byte; a "%" not
// followed by two hex digits stays as it is. The bytes must make UTF-8 text.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  if (!is_valid_utf8(out)) throw InvalidBitcoinURI("Invalid URI: the query is not UTF-8 text");
  return out;
}

// The name=value pairs of an application/x-www-form-urlencoded query, in order. Empty
// pieces between "&" are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Digits with at most one dot, at least one digit: no sign, exponent, blank or word.
bool is_plain_decimal(std::string_view text) {
  int digits = 0, dots = 0;
  for (char c : text) {
    if (is_digit(c)) {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0 && dots <= 1;
}

struct AmountRefused {
  std::string reason;
};

// Whole mivs of an "amount" value. The number is either coins or, as "{n}X{d}",
// n * 10^(d-8) mivs; both are truncated to whole mivs.
int64_t parse_amount(std::string_view text) {
  std::string_view number = text;
  const bool negative = !number.empty() && number.front() == '-';
  if (negative) number.remove_prefix(1);
  std::optional<int> shift;  // power of ten from the number to mivs in the "X" form
  if (number.size() >= 3 && number[number.size() - 2] == 'X' && is_digit(number.back())) {
    shift = (number.back() - '0') - 8;
    number.remove_suffix(2);
  }
  if (!is_plain_decimal(number)) throw AmountRefused{"amount must be a plain decimal number"};
  if (negative) throw AmountRefused{"amount must be more than 0"};

  // At most 8 decimals can reach a whole miv in either form (the largest scale is
  // 10^1 mivs per unit, the smallest 10^8); dropping the rest is the truncation done
  // early, and it keeps the digits within what Decimal holds.
  const size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  if (fraction.size() > 8) fraction = fraction.substr(0, 8);
  // Far past the supply even as the smallest unit.
  if (whole.size() > 24) throw AmountRefused{"amount exceeds the coin supply"};

  const Decimal value = Decimal::from_string(std::string(whole.empty() ? "0" : whole) + "." + std::string(fraction) + "0");
  const Decimal supply_mivs = Decimal(TOTAL_COIN_SUPPLY_LIMIT_IN_BTC) * Decimal(COIN);
  Decimal mivs;
  if (shift) {
    mivs = value.scaleb(*shift);
  } else {
    if (value > Decimal(TOTAL_COIN_SUPPLY_LIMIT_IN_BTC)) throw AmountRefused{"amount exceeds the coin supply"};
    mivs = value * Decimal(COIN);
  }
  if (mivs > supply_mivs) throw AmountRefused{"amount exceeds the coin supply"};
  const int64_t truncated = mivs.to_int64();
  if (truncated <= 0) throw AmountRefused{"amount must be more than 0"};
  return truncated;
}

int64_t integer_field(const std::string &key, const std::string &text) {
  int64_t value = 0;
  const char *const end = text.data() + text.size();
  bool digits_only = !text.empty();
  for (char c : text) digits_only = digits_only && is_digit(c);
  if (digits_only) {
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && ptr == end) return value;
    throw InvalidBitcoinURI("failed to parse '" + key + "' field: number out of range: '" + text + "'");
  }
  throw InvalidBitcoinURI("failed to parse '" + key + "' field: not a whole number: '" + text + "'");
}

}  // namespace

json::Object parse_URI(std::string_view uri) {
  if (uri.find(':') == std::string_view::npos) {
    if (!is_address(uri)) throw InvalidBitcoinURI("Not a Zuno address");
    return json::Object{{"address", std::string(uri)}};
  }

  // RFC 3986: the scheme is what comes before the first ":" (a "/", "?" or "#" in it
  // makes it no scheme we take); the query runs from the first "?" to the fragment's "#".
  const size_t colon = uri.find(':');
  const std::string_view scheme = uri.substr(0, colon);
  const bool pay = equals_ignoring_case(scheme, PAY_URI_SCHEME);
  if (!pay && !equals_ignoring_case(scheme, ZUNO_BIP21_URI_SCHEME)) throw InvalidBitcoinURI("Not a Zuno URI");
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  const std::string_view address = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  json::Object out;
  if (!address.empty()) out.set("address", std::string(address));
  std::vector<std::string> keys;
  for (auto &[key, value] : form_pairs(query)) {
    // An "address" key repeats the path's address, or stands for it when the path is empty.
    if (out.contains(key)) throw InvalidBitcoinURI("Duplicate Key: " + key);
    keys.push_back(key);
    out.set(key, std::move(value));
  }
  if (pay && (!address.empty() || keys != std::vector<std::string>{"r"}))
    throw InvalidBitcoinURI("pay: scheme allowed only with \"r\" query");
  if (const json::Value *given = out.find("address"); given && !given->as_string().empty()) {
    if (!is_address(given->as_string())) throw InvalidBitcoinURI("Invalid Zuno address: " + given->as_string());
  }

  if (json::Value *amount = out.find("amount")) {
    try {
      *amount = parse_amount(amount->as_string());
    } catch (const AmountRefused &e) {
      throw InvalidBitcoinURI("failed to parse 'amount' field: " + e.reason);
    }
  }
  if (const json::Value *message = out.find("message")) out.set("memo", *message);
  for (const char *key : {"time", "exp"})
    if (json::Value *field = out.find(key)) *field = integer_field(key, field->as_string());
  if (json::Value *sig = out.find("sig")) {
    try {
      *sig = bh2u(base_decode(sig->as_string(), 58));
    } catch (const HalvorenError &e) {
      throw InvalidBitcoinURI(std::string("failed to parse 'sig' field: ") + e.what());
    }
  }
  return out;
}

std::string create_bip21_uri(const std::string &address, std::optional<int64_t> amount_mivs,
                             const std::string &message,
                             const std::vector<std::pair<std::string, std::string>> &extra) {
  if (!is_address(address)) return "";
  std::vector<std::string> query;
  if (amount_mivs && *amount_mivs != 0) query.push_back("amount=" + format_satoshis_plain(*amount_mivs));
  if (!message.empty()) query.push_back("message=" + percent_encode(message));
  for (const auto &[key, value] : extra) {
    bool legal = !key.empty();
    for (char c : key) legal = legal && is_unreserved(c);
    if (!legal) throw HalvorenError("illegal key for URI: " + key);
    query.push_back(key + "=" + percent_encode(value));
  }
  std::string uri = std::string(ZUNO_BIP21_URI_SCHEME) + ":" + address;
  for (size_t i = 0; i < query.size(); ++i) uri += (i == 0 ? "?" : "&") + query[i];
  return uri;
}

}  // namespace halvoren
