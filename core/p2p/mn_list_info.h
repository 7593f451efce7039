// Per-masternode details from the index server (protx.info): which collateral outpoint
// belongs to which masternode. Pure helpers; the list keeps the table.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/foundations/json.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

// Why a protx.info answer cannot be kept: not an object, or "proTxHash" /
// "collateralHash" not 64 hex characters, or "collateralIndex" not an integer in
// 0..2^32-1. Nothing when it is fine.
std::optional<std::string> protx_info_problem(const json::Value &detail);

// "<hash display hex>:<index>", the text form of a collateral outpoint.
std::string outpoint_text(const std::string &hash_hex, int64_t index);
std::string outpoint_text(const TxOutPoint &outpoint);

// Collateral outpoint text -> registration hash, over the well-formed details of
// `details` (registration hash -> detail object).
std::map<std::string, std::string> build_mns_outpoints(const json::Value &details);

}  // namespace halvoren
