/*
 * Reads fields from stored request and invoice records, each reader giving a neutral value instead
 * of throwing when a field is missing or has another type. The output readers go through
 * outputs_of. output_scripts turns each stored triple into a script through
 * TxOutput::from_legacy_tuple and gives up on the whole record at the first bad triple.
 */
#include "core/wallet/payment_records.h"

#include <ctime>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/transactions/transaction.h"

namespace halvoren::payment_records {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t int_field(const json::Value &record, std::string_view key) {
  const json::Value *v = record.find(key);
  // Only an integer counts, so a text such as "5" reads as 0.
  return v && v->is_int() ? v->as_int() : 0;
}

std::string text_field(const json::Value &record, std::string_view key) {
  const json::Value *v = record.find(key);
  return v && v->is_string() ? v->as_string() : "";
}

bool spends_max(const json::Value &amount) { return amount.is_string() && amount.as_string() == "!"; }

int64_t amount_sat(const json::Value &record) { return int_field(record, "amount_sat"); }

const json::Array *outputs_of(const json::Value &record) {
  const json::Value *outputs = record.find("outputs");
  return outputs && outputs->is_array() ? &outputs->as_array() : nullptr;
}

std::string first_address(const json::Value &record) {
  const json::Array *outputs = outputs_of(record);
  if (!outputs || outputs->empty()) return "";
  const json::Value &first = outputs->front();
  // The address is the middle item of a [type, address, value] triple. A first output of another
  // shape gives "" and later outputs are not looked at.
  return first.is_array() && first.size() == 3 && first.at(size_t{1}).is_string() ? first.at(size_t{1}).as_string()
                                                                                   : "";
}

bool is_expired(const json::Value &record) {
  const int64_t exp = int_field(record, "exp");
  // Without an expiry (0 or absent) nothing expires. A missing time reads as 0, so a record with
  // exp but no time counts as expired. With time 1000 and exp 3600, the record expires once now
  // passes 4600.
  return exp && int_field(record, "time") + exp < now_seconds();
}

std::optional<std::vector<std::pair<std::string, int64_t>>> output_scripts(const json::Value &record) {
  std::vector<std::pair<std::string, int64_t>> scripts;
  const json::Array *outputs = outputs_of(record);
  // A record without an outputs array gives an empty list, not nullopt; only a malformed triple
  // fails.
  if (!outputs) return scripts;
  for (const json::Value &triple : *outputs) {
    if (!triple.is_array() || triple.size() != 3 || !triple.at(size_t{0}).is_int() ||
        !triple.at(size_t{1}).is_string())
      return std::nullopt;
    const json::Value &value = triple.at(size_t{2});
    // A value that is neither an integer nor "!" is asked as 0.
    const int64_t amount = spends_max(value) ? 1 : (value.is_int() ? value.as_int() : 0);
    try {
      // The value passed here is 0 because only the script is taken from the output; the asked
      // amount travels beside it in the pair.
      TxOutput output = TxOutput::from_legacy_tuple(static_cast<int>(triple.at(size_t{0}).as_int()),
                                                    triple.at(size_t{1}).as_string(), 0);
      scripts.emplace_back(bh2u(output.scriptpubkey), amount);
    } catch (const HalvorenError &) {
      return std::nullopt;
    }
  }
  return scripts;
}

}  // namespace halvoren::payment_records
