/*
 * Maps a price service and a currency code to a cache file, reads such a file back as a dated
 * price history stamped with the file's modification time, and writes one atomically with
 * owner-only permissions. fx_history_file checks both parts before they become a file name.
 * Reading turns every failure into no history rather than an error: a missing or unreadable file,
 * bad JSON, a key that is not a date, or a rejected price.
 */
#include "core/services/fx_history_cache.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "core/foundations/atomic_file.h"
#include "core/foundations/json.h"
#include "core/services/fx_dates.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCodeLength = 10;

// Accepts 1 to kMaxCodeLength ASCII letters and digits, so a code can never add a separator or a
// dot to the file name: "USD" passes, while "", "../x" and an eleven-character code fail.
bool is_file_name_code(std::string_view ccy) {
  return !ccy.empty() && ccy.size() <= kMaxCodeLength && std::all_of(ccy.begin(), ccy.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

fs::path fx_cache_dir(const fs::path &data_dir) { return data_dir / "cache"; }

fs::path fx_history_file(const fs::path &cache_dir, std::string_view exchange, std::string_view ccy) {
  if (!is_fx_exchange(exchange)) throw FxReplyError("unknown exchange: " + std::string(exchange));
  if (!is_file_name_code(ccy)) throw FxReplyError("invalid currency code");
  // The name is the exchange and the code joined by an underscore, so currency "EUR" becomes
  // "<cache_dir>/<exchange>_EUR".
  return cache_dir / (std::string(exchange) + "_" + std::string(ccy));
}

std::optional<FxHistory> read_fx_history_file(const fs::path &file) {
  std::error_code ec;
  // The time is read before the contents, so a file that is missing ends here without an attempt
  // to read it.
  const fs::file_time_type modified = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  std::string text;
  try {
    // The cap is passed to read_file, and any std::system_error it throws gives no history instead
    // of propagating.
    text = read_file(file, kMaxFxHistoryFile);
  } catch (const std::system_error &) {
    return std::nullopt;
  }
  const std::optional<json::Value> doc = json::try_parse(text);
  if (!doc || !doc->is_object() || doc->size() == 0) return std::nullopt;
  FxHistory history;
  try {
    for (const auto &[date, price] : doc->as_object()) {
      // A single key that is not a date rejects the whole file, while a price that read_fx_price
      // returns none for only drops that day.
      if (!fx_day_number(date)) return std::nullopt;
      const std::optional<Decimal> rate = read_fx_price(price, date);
      if (rate) history.rates[date] = *rate;
    }
  } catch (const FxReplyError &) {
    return std::nullopt;
  }
  // The file clock is converted to the system clock and then to whole Unix seconds, the same scale
  // that FxThread::now() uses for age checks.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified).time_since_epoch());
  history.time = seconds.count();
  return history;
}

void write_fx_history_file(const fs::path &file, const FxDailyRates &rates) {
  const fs::path folder = file.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    // Failure here throws std::system_error to the caller, and permissions are narrowed only on a
    // folder created by this call.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  json::Object doc;
  doc.reserve(rates.size());
  for (const auto &[date, rate] : rates) doc.set(date, json::Value(rate));
  write_file_atomically(file, json::dump(doc), 0600);
}

}  // namespace halvoren
