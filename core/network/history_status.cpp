#include "core/network/history_status.h"

#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"

namespace halvoren {

std::optional<std::string> history_status(const std::vector<std::pair<std::string, int64_t>> &history) {
  if (history.empty()) return std::nullopt;
  std::string text;
  text.reserve(history.size() * 76);
  for (const auto &[txid, height] : history) {
    text += txid;
    text += ':';
    text += std::to_string(height);
    text += ':';
  }
  return bh2u(sha256(text));
}

}  // namespace halvoren
