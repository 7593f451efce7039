// The price histories kept on disk, so that a restart does not fetch them again: the
// folder "cache" in the data folder, one file per service and currency named
// "<service>_<code>" holding {"YYYY-MM-DD": price, ...}. The file's modification time is
// when the history was obtained.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/services/fx_exchanges.h"

namespace halvoren {

// Histories span a few thousand days; a file much larger than the largest reply is not ours.
inline constexpr size_t kMaxFxHistoryFile = 2 * kMaxFxHistoryReply;

// "<data_dir>/cache".
std::filesystem::path fx_cache_dir(const std::filesystem::path &data_dir);
// The file of a service's history in `ccy`, inside `cache_dir`. Throws FxReplyError for a
// code that is not 1 to 10 ASCII letters and digits (it goes into a file name).
std::filesystem::path fx_history_file(const std::filesystem::path &cache_dir, std::string_view exchange,
                                      std::string_view ccy);

// The history in `file` with the file's modification time; none when the file is
// missing, unreadable, too large, empty, or holds anything but dates with prices.
std::optional<FxHistory> read_fx_history_file(const std::filesystem::path &file);

// Writes `rates` to `file` atomically and owner-only, creating the folder (owner-only)
// when needed; the file's time becomes now. Throws std::system_error on failure.
void write_fx_history_file(const std::filesystem::path &file, const FxDailyRates &rates);

}  // namespace halvoren
