// Loading checks, storage versions, the upgrade chain and the split of old multi-account
// files, as pure functions over the wallet document (a JSON object). WalletDB calls them;
// nothing here touches a file except write_split_wallets.
//
// Every refusal is a WalletFileException whose text the user reads; a malformed value in
// an old file is refused the same way, never with another kind of exception.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"

namespace halvoren {

class WalletStorage;

inline constexpr int OLD_SEED_VERSION = 4;     // files of the oldest seed kind
inline constexpr int NEW_SEED_VERSION = 11;    // oldest later format that can still be upgraded
inline constexpr int FINAL_SEED_VERSION = 33;  // what every file is upgraded to

// Step 1 of loading: the text as JSON, else in the literal format of the oldest files
// (Python-style map). From a literal map only the entries whose key and value can be
// written as JSON are kept; each one left out is logged "Failed to convert label to json
// format: <key>". Throws WalletFileException "Cannot read wallet file. (parsing failed)"
// when neither reader accepts the text, "Malformed wallet file (not dict)" when the top
// level is not a map.
json::Object parse_wallet_text(std::string_view text);

// The storage version: "seed_version", or when absent, null or 0: 4 if
// "master_public_key" is a text of exactly 128 characters, else 11. Throws
// WalletFileException for a version above 33 ("too old" naming both numbers), for a
// version below 12 other than 4 and 11 (the unsupported-version texts), and for a
// "seed_version" that is not a whole number.
int get_seed_version(const json::Object &doc);

// "accounts" holds more than one entry.
bool requires_split(const json::Object &doc);
// get_seed_version(doc) < FINAL_SEED_VERSION (so it throws as that does).
bool requires_upgrade(const json::Object &doc);

// The rule of each upgrade step that runs for versions min_version..max_version: false
// (skip) when the document's version is above the range, true inside it, and
// WalletFileException "storage upgrade: unexpected version {v} (should be {min}-{max})"
// below it.
bool is_upgrade_step_needed(const json::Object &doc, int min_version, int max_version);

// Runs the whole upgrade chain in place and ends with "seed_version" 33. Throws
// WalletFileException (texts of the steps); `doc` may then be half converted, so callers
// pass a copy and keep their original.
void upgrade_document(json::Object &doc);

// One new document per account of a multi-account file, already upgraded to 33, with the
// suffix of its file name ("deterministic"/"imported" for an old two-account file, the
// account number for BIP44 and hardware files, whose pending accounts are left out; each
// account's own private key, when stored, moves with its public key). Empty when the
// document needs no split. Throws WalletFileException "This wallet has multiple accounts
// and must be split" for a type that cannot be split.
struct SplitDocument {
  std::string suffix;
  json::Object document;
};
std::vector<SplitDocument> split_accounts_documents(const json::Object &doc);

// Writes each split document to "<root>.<suffix>", encrypted as `source` is (same public
// key and version; `source` must be decrypted). Refuses with WalletFileException naming
// the path, before writing anything, when any target exists; never overwrites a file.
// Returns the new paths in the order of split_accounts_documents.
std::vector<std::filesystem::path> write_split_wallets(const json::Object &doc, const WalletStorage &source,
                                                       const std::filesystem::path &root);

}  // namespace halvoren
