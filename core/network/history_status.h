// The status an index server gives an address (its script hash): a digest of the
// address's history, so that a client can tell whether its copy is current.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvoren {

// No value for an empty history, else the lowercase hex SHA-256 of "txid:height:"
// repeated over the (txid, height) entries in order (heights in decimal, unconfirmed
// ones as 0 and -1).
std::optional<std::string> history_status(const std::vector<std::pair<std::string, int64_t>> &history);

}  // namespace halvoren
