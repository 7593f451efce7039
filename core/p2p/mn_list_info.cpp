/*
 * Checks protx.info details from the index server and builds the lookup from collateral outpoint
 * text to registration hash; build_mns_outpoints relies on protx_info_problem so that only
 * well-formed details reach its unchecked at() and as_int() calls.
 */
#include "core/p2p/mn_list_info.h"

#include "core/foundations/bytes.h"

namespace halvoren {

std::optional<std::string> protx_info_problem(const json::Value &detail) {
  if (!detail.is_object()) return "detail is not an object";
  for (const char *key : {"proTxHash", "collateralHash"}) {
    const json::Value *v = detail.find(key);
    if (!v || !v->is_string() || !is_hash256_str(v->as_string())) return std::string("bad ") + key;
  }
  const json::Value *index = detail.find("collateralIndex");
  // Example: -1 and 4294967296 are refused; 0 and 4294967295 pass.
  if (!index || !index->is_int() || index->as_int() < 0 || index->as_int() > 0xffffffffLL)
    return std::string("bad collateralIndex");
  return std::nullopt;
}

std::string outpoint_text(const std::string &hash_hex, int64_t index) { return hash_hex + ":" + std::to_string(index); }

std::string outpoint_text(const TxOutPoint &outpoint) { return outpoint_text(hash_encode(outpoint.hash), outpoint.index); }

std::map<std::string, std::string> build_mns_outpoints(const json::Value &details) {
  std::map<std::string, std::string> out;
  if (!details.is_object()) return out;
  for (const auto &[protx_hash, detail] : details.as_object()) {
    // A malformed detail is skipped instead of failing the whole table; when two details share an
    // outpoint, the one visited later overwrites the earlier.
    if (protx_info_problem(detail)) continue;
    out[outpoint_text(detail.at("collateralHash").as_string(), detail.at("collateralIndex").as_int())] = protx_hash;
  }
  return out;
}

}  // namespace halvoren
