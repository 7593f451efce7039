// Reading the stored records of payment requests and invoices: {"type", "message",
// "amount_sat" (mivs, or "!"), "exp", "time", "id", "outputs" (legacy [type, address or
// script, value] triples), "height", and for invoices from a BIP 70 request "bip70" and
// "requestor"}. Every reader tolerates a missing or mistyped field (a record comes from a
// file or an import): numbers read as 0, texts as "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/json.h"

namespace halvoren::payment_records {

// The only invoice kind: a payment on chain.
constexpr int PR_TYPE_ONCHAIN = 0;

int64_t now_seconds();
int64_t int_field(const json::Value &record, std::string_view key);
std::string text_field(const json::Value &record, std::string_view key);
// Whether an amount field is "!" (everything the coins give).
bool spends_max(const json::Value &amount);
// The record's amount in mivs: 0 when absent or "!".
int64_t amount_sat(const json::Value &record);
// The stored output triples; nullptr when the record has none.
const json::Array *outputs_of(const json::Value &record);
// The address of the first output, "" when there is none.
std::string first_address(const json::Value &record);
// Whether an expiry is set and time + expiry has passed.
bool is_expired(const json::Value &record);
// (output script hex, amount asked of it) for each stored output, "!" asking 1 miv;
// nullopt when an output is not a well-formed triple of a known type.
std::optional<std::vector<std::pair<std::string, int64_t>>> output_scripts(const json::Value &record);

}  // namespace halvoren::payment_records
