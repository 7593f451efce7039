/*
 * Reads a wallet file's text into a JSON object, works out its storage version and moves older
 * documents up to FINAL_SEED_VERSION through a fixed table of steps. get_seed_version is the
 * single gate: it infers a version when none is stored and refuses too-new, unsupported or
 * non-integer versions with WalletFileException. upgrade_document walks kSteps in table order, and
 * each step checks the version that earlier steps wrote, so the table must stay ordered by
 * version. The db_upgrade_detail helpers give those steps typed access that turns a value of the
 * wrong kind into a "Malformed wallet file" refusal.
 */
#include "core/wallet/db_upgrade.h"

#include <string>

#include "core/foundations/literal.h"
#include "core/foundations/logging.h"
#include "core/wallet/db_upgrade_steps.h"

namespace halvoren {

namespace detail = db_upgrade_detail;

namespace {

Logger logger() { return get_logger("wallet.wallet_db.WalletDB"); }

std::string too_old_text(std::string_view file_version) {
  return "This version of Zuno Halvoren is too old to open this wallet.\n(highest supported storage version: " +
         std::to_string(FINAL_SEED_VERSION) + ", version of this file: " + std::string(file_version) + ")";
}

// Never returns; versions 5, 6 and 7 to 10 get extra advice, and the advice for 6 depends on
// whether the document holds any key entries.
[[noreturn]] void refuse_unsupported(const json::Object &doc, int64_t version) {
  std::string v = std::to_string(version);
  std::string text = "Your wallet has an unsupported seed version: " + v + ".";
  if (version == 5 || (version >= 7 && version <= 10)) {
    text += "\n\nTo open this wallet, try 'git checkout seed_v" + v + "'";
  } else if (version == 6) {
    text += "\n\nThis file was created because of a bug in version 1.9.8.";
    bool keyless = !doc.contains("master_public_keys") && !doc.contains("master_private_keys") &&
                   !doc.contains("imported_keys");
    text += keyless ? "\nIt does not contain any keys, and can safely be removed."
                    : "\nPlease open this file with Zuno Halvoren 1.9.8, and move your coins to a new wallet.";
  }
  throw WalletFileException(text);
}

// One step of the chain: runs for versions min..max and then, when target is set, moves
// the document to that version.
struct Step {
  // min_version and max_version are inclusive bounds, checked through is_upgrade_step_needed.
  int min_version;
  int max_version;
  int target;  // 0: the version stays
  void (*run)(json::Object &doc);
};

void remove_accounts(json::Object &doc) { doc.erase("accounts"); }
void remove_verified_tx(json::Object &doc) { doc.erase("verified_tx3"); }
void remove_tx_fees(json::Object &doc) { doc.erase("tx_fees"); }

// A version-11 or version-4 document runs the first four rows, the fourth setting 13, then each
// following row in turn up to 33; a version-20 document skips every row whose max is below 20. A
// null run only changes the version.
constexpr Step kSteps[] = {
    {0, 13, 0, detail::convert_imported},
    {0, 13, 0, detail::convert_wallet_type},
    {0, 13, 0, remove_accounts},
    {0, 13, 13, detail::convert_imported_addresses_13},
    {13, 13, 14, detail::convert_imported_wallet_14},
    {14, 14, 15, nullptr},
    {15, 15, 16, detail::drop_invalid_imported_addresses_16},
    {16, 16, 17, detail::rebuild_spent_outpoints_17},
    {17, 17, 18, remove_verified_tx},
    {18, 18, 19, remove_tx_fees},
    {19, 19, 20, detail::add_key_origins_20},
    {20, 20, 21, nullptr},
    {21, 21, 22, detail::build_prevouts_by_scripthash_22},
    {22, 22, 23, nullptr},
    {23, 23, 24, detail::convert_txi_txo_maps_24},
    {24, 24, 25, detail::convert_requests_and_bip70_invoices_25},
    {25, 25, 26, nullptr},
    {26, 26, 27, nullptr},
    {27, 27, 28, nullptr},
    {28, 28, 29, detail::convert_invoice_records_29},
    {29, 29, 30, detail::rename_amount_30},
    {30, 30, 31, detail::zero_missing_numbers_31},
    {31, 31, 32, detail::drop_invoices_without_outputs_32},
    {32, 32, 33, detail::add_invoice_height_33},
};

}  // namespace

json::Object parse_wallet_text(std::string_view text) {
  // JSON is tried first; the lenient literal reader runs only when JSON parsing fails.
  if (std::optional<json::Value> parsed = json::try_parse(text)) {
    if (!parsed->is_object()) throw WalletFileException("Malformed wallet file (not dict)");
    return std::move(parsed->as_object());
  }
  std::optional<LenientLiteral> legacy = parse_literal_lenient(text);
  if (!legacy) throw WalletFileException("Cannot read wallet file. (parsing failed)");
  // Entries that cannot be converted are only logged, and loading continues without them.
  for (const std::string &key : legacy->skipped) logger().info("Failed to convert label to json format: " + key);
  if (!legacy->value.is_object()) throw WalletFileException("Malformed wallet file (not dict)");
  return std::move(legacy->value.as_object());
}

int get_seed_version(const json::Object &doc) {
  const json::Value *stored = doc.find("seed_version");
  // A stored 0 counts as absent, like a missing or null value.
  bool absent = !stored || stored->is_null() || (stored->is_int() && stored->as_int() == 0);
  if (absent) {
    const json::Value *mpk = doc.find("master_public_key");
    return mpk && mpk->is_string() && mpk->as_string().size() == 128 ? OLD_SEED_VERSION : NEW_SEED_VERSION;
  }
  if (!stored->is_integer()) detail::malformed("seed_version is not a whole number");
  // A whole number too large for int64: a positive one gets the too-old text, a negative one gets
  // the unsupported text.
  if (!stored->is_int()) {  // beyond 64 bits
    std::string digits = stored->number_text();
    if (digits[0] != '-') throw WalletFileException(too_old_text(digits));
    throw WalletFileException("Your wallet has an unsupported seed version: " + digits + ".");
  }
  int64_t version = stored->as_int();
  if (version > FINAL_SEED_VERSION) throw WalletFileException(too_old_text(std::to_string(version)));
  // Versions 12 to 33 are taken as stored.
  if (version >= 12) return static_cast<int>(version);
  // Below 12 only 4 and 11 can be upgraded; every other value throws.
  if (version != OLD_SEED_VERSION && version != NEW_SEED_VERSION) refuse_unsupported(doc, version);
  return static_cast<int>(version);
}

bool requires_split(const json::Object &doc) {
  const json::Value *accounts = doc.find("accounts");
  // Only a value with more than one entry requires a split, so a single account is left as it is.
  return accounts && accounts->size() > 1;
}

bool requires_upgrade(const json::Object &doc) { return get_seed_version(doc) < FINAL_SEED_VERSION; }

bool is_upgrade_step_needed(const json::Object &doc, int min_version, int max_version) {
  int version = get_seed_version(doc);
  // A version above the range means the step has already been applied.
  if (version > max_version) return false;
  if (version < min_version)
    throw WalletFileException("storage upgrade: unexpected version " + std::to_string(version) + " (should be " +
                              std::to_string(min_version) + "-" + std::to_string(max_version) + ")");
  return true;
}

void upgrade_document(json::Object &doc) {
  for (const Step &step : kSteps) {
    if (!is_upgrade_step_needed(doc, step.min_version, step.max_version)) continue;
    if (step.run) step.run(doc);
    // A target of 0 leaves the version unchanged for the next row.
    if (step.target) doc.set("seed_version", step.target);
  }
  doc.set("seed_version", FINAL_SEED_VERSION);
}

// ---- Checked access to old values ------------------------------------------------------

namespace db_upgrade_detail {

// Always throws, so callers can treat it like a return on a failed check.
void malformed(std::string_view what) { throw WalletFileException("Malformed wallet file: " + std::string(what)); }

json::Object *find_map(json::Object &parent, std::string_view key, std::string_view where) {
  json::Value *v = parent.find(key);
  // Missing and null are treated the same, as an optional map that is absent.
  if (!v || v->is_null()) return nullptr;
  return &as_map(*v, where);
}

const json::Object *find_map(const json::Object &parent, std::string_view key, std::string_view where) {
  const json::Value *v = parent.find(key);
  if (!v || v->is_null()) return nullptr;
  return &as_map(*v, where);
}

json::Object &as_map(json::Value &value, std::string_view where) {
  if (!value.is_object()) malformed(std::string(where) + " is not a map");
  return value.as_object();
}

const json::Object &as_map(const json::Value &value, std::string_view where) {
  if (!value.is_object()) malformed(std::string(where) + " is not a map");
  return value.as_object();
}

std::optional<std::string> find_text(const json::Object &parent, std::string_view key, std::string_view where) {
  const json::Value *v = parent.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) malformed(std::string(where) + " is not text");
  return v->as_string();
}

json::Value get_or_null(const json::Object &parent, std::string_view key) {
  const json::Value *v = parent.find(key);
  // A missing key gives a null Value; a present one is returned as a copy.
  return v ? *v : json::Value();
}

}  // namespace db_upgrade_detail

}  // namespace halvoren
