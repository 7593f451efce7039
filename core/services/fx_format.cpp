/*
 * Looks up how many decimals a currency is shown with, writes decimal amounts as fixed-point text
 * with optional thousands separators, and strips those separators again.
 */
#include "core/services/fx_format.h"

#include <algorithm>
#include <array>
#include <utility>

namespace halvoren {

namespace {

// Must stay sorted by code because fx_ccy_precision searches it with lower_bound; a new entry also
// needs the size raised.
constexpr std::array<std::pair<std::string_view, int>, 32> kPrecisions{{
    {"BHD", 3}, {"BIF", 0}, {"BTC", 8}, {"BYR", 0}, {"CLF", 4}, {"CLP", 0}, {"CVE", 0}, {"DJF", 0},
    {"ETH", 8}, {"GNF", 0}, {"IQD", 3}, {"ISK", 0}, {"JOD", 3}, {"JPY", 0}, {"KMF", 0}, {"KRW", 0},
    {"KWD", 3}, {"LYD", 3}, {"MGA", 1}, {"MRO", 1}, {"OMR", 3}, {"PYG", 0}, {"RWF", 0}, {"TND", 3},
    {"UGX", 0}, {"UYI", 0}, {"VND", 0}, {"VUV", 0}, {"XAF", 0}, {"XAU", 4}, {"XOF", 0}, {"XPF", 0},
}};

constexpr int kDefaultPrecision = 2;

}  // namespace

int fx_ccy_precision(std::string_view code) {
  const auto it = std::lower_bound(kPrecisions.begin(), kPrecisions.end(), code,
                                   [](const auto &entry, std::string_view key) { return entry.first < key; });
  return it != kPrecisions.end() && it->first == code ? it->second : kDefaultPrecision;
}

std::string fx_amount_text(const Decimal &amount, int precision, bool commas) {
  if (!amount.is_finite()) return amount.to_string();
  // A negative precision is treated as 0.
  std::string text = amount.to_fixed(std::max(0, precision), Rounding::HalfEven);
  if (!commas) return text;
  const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::string out(text, 0, start);
  for (size_t i = start; i < end; ++i) {
    // A comma goes before each digit that has a multiple of three integer digits after it,
    // skipping the first: "-1234567.50" becomes "-1,234,567.50".
    if (i > start && (end - i) % 3 == 0) out.push_back(',');
    out.push_back(text[i]);
  }
  out.append(text, end, std::string::npos);
  return out;
}

std::string fx_remove_thousands_separator(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ',') out.push_back(c);
  return out;
}

}  // namespace halvoren
