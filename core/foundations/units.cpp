#include "core/foundations/units.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/foundations/chain_params.h"
#include "core/foundations/i18n.h"

namespace halvoren {

const std::vector<std::pair<std::string, int>> &base_units() {
  static const std::vector<std::pair<std::string, int>> units = {
      {"ZUNO", 8}, {"mZUNO", 5}, {"uZUNO", 2}, {"mivs", 0}};
  return units;
}

const std::vector<std::string> &base_units_list() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto &[name, dp] : base_units()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string decimal_point_to_base_unit_name(int decimal_point) {
  for (const auto &[name, dp] : base_units())
    if (dp == decimal_point) return name;
  throw UnknownBaseUnit(std::to_string(decimal_point));
}

int base_unit_name_to_decimal_point(std::string_view unit_name) {
  for (const auto &[name, dp] : base_units())
    if (name == unit_name) return dp;
  throw UnknownBaseUnit(std::string(unit_name));
}

AmountArg::AmountArg(std::string_view marker) {
  if (marker != "!") throw std::invalid_argument("not an amount: " + std::string(marker.substr(0, 40)));
  value_ = SpendMax{};
}

const std::string &decimal_separator() {
  static const std::string separator = [] {
    const std::lconv *lc = std::localeconv();
    if (lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != '\0') return std::string(lc->decimal_point);
    return std::string(".");
  }();
  return separator;
}

namespace {

// Width in characters, so that a multi-byte locale separator counts once.
size_t text_width(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Replaces the first "%s" or "%d" of a (translated) pattern.
std::string fill(std::string pattern, std::string_view value) {
  size_t pos = pattern.find('%');
  while (pos != std::string::npos && pos + 1 < pattern.size() && pattern[pos + 1] != 's' && pattern[pos + 1] != 'd')
    pos = pattern.find('%', pos + 1);
  if (pos == std::string::npos || pos + 1 >= pattern.size()) return pattern;
  pattern.replace(pos, 2, value);
  return pattern;
}

// a / b rounded to the nearest whole number, halves to even (a >= 0, b > 0).
int64_t div_round_half_even(int64_t a, int64_t b) {
  int64_t q = a / b, r = a % b;
  if (2 * r > b || (2 * r == b && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

std::string format_satoshis(const AmountArg &x, int num_zeros, int decimal_point, std::optional<int> precision,
                            bool is_diff, bool whitespaces) {
  if (x.is_absent()) return "unknown";
  if (x.is_max()) return "max";
  // Whole mivs carry 8 decimals, as if they had been read from a decimal text.
  Decimal value = x.decimal() != nullptr ? *x.decimal() : Decimal(*x.mivs()).quantize(-8);
  int places = precision.value_or(decimal_point);
  std::string result = value.scaleb(-decimal_point).to_fixed(places > 0 ? places : -1);
  if (is_diff && result[0] != '-') result.insert(0, "+");
  if (result.find('.') == std::string::npos) result += '.';
  while (result.back() == '0') result.pop_back();
  size_t point = result.find('.');
  std::string integer_part = result.substr(0, point);
  std::string fract_part = result.substr(point + 1);
  if (num_zeros > 0 && fract_part.size() < static_cast<size_t>(num_zeros)) fract_part.append(num_zeros - fract_part.size(), '0');
  result = integer_part + decimal_separator() + fract_part;
  if (whitespaces) {
    if (decimal_point > 0 && fract_part.size() < static_cast<size_t>(decimal_point))
      result.append(decimal_point - fract_part.size(), ' ');
    size_t width = text_width(result);
    if (width < 15) result.insert(0, 15 - width, ' ');
  }
  return result;
}

std::string format_satoshis_plain(const AmountArg &x, int decimal_point) {
  if (x.is_absent()) throw std::invalid_argument("no amount to format");
  if (x.is_max()) return "max";
  Decimal value = x.decimal() != nullptr ? *x.decimal() : Decimal(*x.mivs());
  std::string result = value.scaleb(-decimal_point).to_fixed(8);
  if (result.find('.') != std::string::npos) {
    while (result.back() == '0') result.pop_back();
    if (result.back() == '.') result.pop_back();
  }
  return result;
}

std::string format_fee_satoshis(const AmountArg &fee, int num_zeros, int precision) {
  return format_satoshis(fee, std::min(num_zeros, 0), 0, precision);
}

std::optional<Decimal> quantize_feerate(const std::optional<Decimal> &fee) {
  if (!fee) return std::nullopt;
  return fee->quantize(0, Rounding::HalfDown);
}

std::optional<LocalDateTime> timestamp_to_datetime(std::optional<int64_t> timestamp) {
  if (!timestamp) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(*timestamp);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw std::invalid_argument("timestamp out of range: " + std::to_string(*timestamp));
  LocalDateTime dt;
  dt.timestamp = *timestamp;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  dt.utc_offset = tm.tm_gmtoff;
  return dt;
}

std::string format_time(std::optional<int64_t> timestamp) {
  std::optional<LocalDateTime> dt = timestamp_to_datetime(timestamp);
  if (!dt) return tr("Unknown");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", dt->year, dt->month, dt->day, dt->hour, dt->minute);
  return buf;
}

std::string time_difference(int64_t distance_seconds, bool include_seconds) {
  int64_t seconds = distance_seconds < 0 ? -distance_seconds : distance_seconds;
  int64_t minutes = div_round_half_even(seconds, 60);
  auto n = [](int64_t v) { return std::to_string(v); };
  if (minutes == 0) return include_seconds ? fill(tr("%d seconds"), n(seconds)) : tr("less than a minute");
  if (minutes < 45) return fill(tr("%d minutes"), n(minutes));
  if (minutes < 90) return tr("about 1 hour");
  if (minutes < 1440) return fill(tr("about %d hours"), n(div_round_half_even(minutes, 60)));
  if (minutes < 2880) return tr("1 day");
  if (minutes < 43220) return fill(tr("%d days"), n(div_round_half_even(minutes, 1440)));
  if (minutes < 86400) return tr("about 1 month");
  if (minutes < 525600) return fill(tr("%d months"), n(div_round_half_even(minutes, 43200)));
  if (minutes < 1051200) return tr("about 1 year");
  return fill(tr("over %d years"), n(div_round_half_even(minutes, 525600)));
}

std::string age(std::optional<int64_t> from_timestamp, std::optional<int64_t> since_timestamp, bool include_seconds) {
  if (!from_timestamp) return tr("Unknown");
  int64_t since = since_timestamp ? *since_timestamp : static_cast<int64_t>(std::time(nullptr));
  int64_t from_local = timestamp_to_datetime(from_timestamp)->local_seconds();
  int64_t since_local = timestamp_to_datetime(since)->local_seconds();
  std::string text = time_difference(from_local - since_local, include_seconds);
  return from_local < since_local ? fill(tr("%s ago"), text) : fill(tr("in %s"), text);
}

std::string Fiat::to_string() const {
  if (!value || value->is_nan()) return tr("No Data");
  return value->to_fixed(2);
}

std::string Fiat::to_ui_string() const { return to_string() + " " + ccy; }

bool Fiat::operator==(const Fiat &other) const {
  if (ccy != other.ccy) return false;
  if (!value || !other.value) return !value && !other.value;
  if (value->is_nan() && other.value->is_nan()) return true;
  return *value == *other.value;
}

Fiat Fiat::operator+(const Fiat &other) const {
  if (ccy != other.ccy) throw std::invalid_argument("cannot add " + other.ccy + " to " + ccy);
  if (!value || !other.value) return Fiat(std::nullopt, ccy);
  return Fiat(*value + *other.value, ccy);
}

std::ostream &operator<<(std::ostream &out, const Satoshis &s) { return out << s.to_string(); }
std::ostream &operator<<(std::ostream &out, const Fiat &f) { return out << f.to_ui_string(); }

namespace {

const std::vector<std::pair<std::string, std::string>> &standard_paths() {
  static const std::vector<std::pair<std::string, std::string>> paths = {{"tx", "tx/"}, {"addr", "address/"}};
  return paths;
}

}  // namespace

const std::vector<BlockExplorer> &block_explorer_info(const NetworkParams *network) {
  static const std::vector<BlockExplorer> mainnet = {
      {"insight.zuno.network", "https://insight.zuno.network/insight/", standard_paths()},
      {"explorer.zuno.network", "https://explorer.zuno.network/", standard_paths()},
      {"system default", "blockchain:/", standard_paths()},
  };
  static const std::vector<BlockExplorer> testnet = {
      {"testnet-insight.zuno.network", "https://testnet-insight.zuno.network/insight/", standard_paths()},
      {"system default", "blockchain:/", standard_paths()},
  };
  const NetworkParams &params = network != nullptr ? *network : net();
  return params.TESTNET ? testnet : mainnet;
}

std::string block_explorer(std::string_view setting, const NetworkParams *network) {
  const std::vector<BlockExplorer> &table = block_explorer_info(network);
  for (const BlockExplorer &be : table)
    if (be.name == setting) return be.name;
  return table.front().name;
}

std::optional<std::string> block_explorer_URL(std::string_view setting, std::string_view kind, std::string_view item,
                                              const NetworkParams *network) {
  std::string name = block_explorer(setting, network);
  for (const BlockExplorer &be : block_explorer_info(network)) {
    if (be.name != name) continue;
    for (const auto &[k, path] : be.paths)
      if (k == kind) return be.base + path + std::string(item);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halvoren
