// Where a transaction stands on the chain, as the wallet knows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvoren {

// Heights of transactions that are not mined.
inline constexpr int TX_HEIGHT_LOCAL = -2;         // known only to this wallet
inline constexpr int TX_HEIGHT_UNCONF_PARENT = -1;  // in the mempool, spends an unconfirmed one
inline constexpr int TX_HEIGHT_UNCONFIRMED = 0;     // in the mempool

struct TxMinedInfo {
  int height = TX_HEIGHT_LOCAL;
  int conf = 0;  // confirmations; 0 when not verified
  std::optional<int64_t> timestamp;
  std::optional<int64_t> txpos;
  std::optional<std::string> header_hash;

  bool operator==(const TxMinedInfo &) const = default;
};

}  // namespace halvoren
