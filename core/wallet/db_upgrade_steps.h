// The steps of the wallet document's upgrade chain and the checked access to the values
// of old files that they share. Internal to the upgrade code; db_upgrade.h is the
// interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/json.h"

namespace halvoren::db_upgrade_detail {

// WalletFileException "Malformed wallet file: <what>".
[[noreturn]] void malformed(std::string_view what);

// The map under `key`: nullptr when absent or null; malformed() when another type.
json::Object *find_map(json::Object &parent, std::string_view key, std::string_view where);
const json::Object *find_map(const json::Object &parent, std::string_view key, std::string_view where);
// The value as a map, malformed() otherwise.
json::Object &as_map(json::Value &value, std::string_view where);
const json::Object &as_map(const json::Value &value, std::string_view where);
// The text under `key`: absent when absent or null; malformed() when another type.
std::optional<std::string> find_text(const json::Object &parent, std::string_view key, std::string_view where);
// The value under `key`, or null.
json::Value get_or_null(const json::Object &parent, std::string_view key);

// Steps that run up to version 13; the first three leave the version alone.
void convert_imported(json::Object &doc);
void convert_wallet_type(json::Object &doc);
void convert_imported_addresses_13(json::Object &doc);
void convert_imported_wallet_14(json::Object &doc);
// Key origin of every extended public key (derivation prefix and root fingerprint).
void add_key_origins_20(json::Object &doc);

// History bookkeeping.
void drop_invalid_imported_addresses_16(json::Object &doc);
void rebuild_spent_outpoints_17(json::Object &doc);
void build_prevouts_by_scripthash_22(json::Object &doc);
void convert_txi_txo_maps_24(json::Object &doc);

// Invoices and requests.
void convert_requests_and_bip70_invoices_25(json::Object &doc);
void convert_invoice_records_29(json::Object &doc);
void rename_amount_30(json::Object &doc);
void zero_missing_numbers_31(json::Object &doc);
void drop_invoices_without_outputs_32(json::Object &doc);
void add_invoice_height_33(json::Object &doc);

}  // namespace halvoren::db_upgrade_detail
