// Split of old files that hold several accounts into one wallet file per account.
#include <charconv>
#include <system_error>

#include "core/foundations/errors.h"
#include "core/keys/bip32.h"
#include "core/wallet/db_upgrade.h"
#include "core/wallet/db_upgrade_steps.h"
#include "core/wallet/json_db.h"
#include "core/wallet/wallet_storage.h"

namespace halvoren {

namespace fs = std::filesystem;
using db_upgrade_detail::find_map;
using db_upgrade_detail::find_text;
using db_upgrade_detail::malformed;

namespace {

// Types whose accounts each get their own file named by account number; apart from "old", every
// other type makes the split refuse.
bool splits_per_bip44_account(std::string_view type) {
  return type == "bip44" || type == "trezor" || type == "keepkey" || type == "ledger" || type == "btchip" ||
         type == "digitalbitbox" || type == "safe_t";
}

// An account number: decimal digits below 2^31 (it becomes a hardened index and a file
// name suffix).
uint32_t account_number(const std::string &key) {
  uint32_t n = 0;
  // from_chars takes no sign or spaces: "3" gives 3, "3x" fails the end check and "2147483648"
  // fails the bound; malformed throws, so only valid numbers return.
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size() || n >= 0x80000000u)
    malformed("account " + key + " is not an account number");
  return n;
}

std::vector<SplitDocument> split_old(const json::Object &doc, const json::Object &accounts) {
  if (accounts.size() != 2 || !accounts.contains("0") || !accounts.contains("/x"))
    malformed("an old wallet with several accounts must have exactly the accounts 0 and /x");
  // Both halves start as copies of the whole document and differ only in what follows; the
  // deterministic half keeps the seed.
  SplitDocument deterministic{"deterministic", doc};
  deterministic.document.set("accounts", json::Object{{"0", accounts.at("0")}});
  SplitDocument imported{"imported", doc};
  json::Object &d = imported.document;
  d.set("accounts", json::Object{{"/x", accounts.at("/x")}});
  // Without seed and master key the version reads as 11, where the imported keys are
  // converted.
  for (const char *key : {"seed", "seed_version", "master_public_key"}) d.erase(key);
  d.set("wallet_type", "imported");
  std::vector<SplitDocument> out;
  out.push_back(std::move(deterministic));
  out.push_back(std::move(imported));
  return out;
}

std::vector<SplitDocument> split_bip44(const json::Object &doc, const json::Object &accounts) {
  const json::Object *xpubs = find_map(doc, "master_public_keys", "\"master_public_keys\"");
  const json::Object *xprvs = find_map(doc, "master_private_keys", "\"master_private_keys\"");
  std::vector<SplitDocument> out;
  for (const auto &[key, account] : accounts) {
    uint32_t n = account_number(key);
    if (!account.is_object()) malformed("account " + key + " is not a map");
    // A pending account gets no file at all.
    if (const json::Value *pending = account.find("pending"); pending && pending->truthy()) continue;
    // Account 2 reads its key under "x/2'".
    std::string name = "x/" + std::to_string(n) + "'";
    std::optional<std::string> xpub = xpubs ? find_text(*xpubs, name, "master public key " + name) : std::nullopt;
    if (!xpub) malformed("missing master public key " + name);
    // The suffix makes the file "<root>.2" for account 2.
    SplitDocument split{std::to_string(n), doc};
    json::Object &d = split.document;
    // Inside its own file the account becomes account 0, matching the "x/0'" keys set below.
    d.set("accounts", json::Object{{"0", account}});
    d.set("master_public_keys", json::Object{{"x/0'", *xpub}});
    // The account's own private key moves to index 0 with its public key, so that the
    // new keystore never pairs one account's xpub with another's xprv.
    std::optional<std::string> xprv = xprvs ? find_text(*xprvs, name, "master private key " + name) : std::nullopt;
    // Without a stored private key the map is removed, so no other account's private keys remain
    // in this file.
    if (xprv) d.set("master_private_keys", json::Object{{"x/0'", *xprv}});
    else d.erase("master_private_keys");
    d.set("derivation", bip44_derivation(n));
    out.push_back(std::move(split));
  }
  return out;
}

}  // namespace

std::vector<SplitDocument> split_accounts_documents(const json::Object &doc) {
  // Returns empty when "accounts" has at most one entry.
  if (!requires_split(doc)) return {};
  const json::Object *accounts = find_map(doc, "accounts", "\"accounts\"");
  if (!accounts) malformed("\"accounts\" is not a map");
  // A missing wallet_type becomes "", which falls through to the refusal.
  std::string type = find_text(doc, "wallet_type", "\"wallet_type\"").value_or("");
  std::vector<SplitDocument> out;
  if (type == "old") out = split_old(doc, *accounts);
  else if (splits_per_bip44_account(type)) out = split_bip44(doc, *accounts);
  else throw WalletFileException("This wallet has multiple accounts and must be split");
  // Each split is upgraded to the final version before write_split_wallets stores it.
  for (SplitDocument &split : out) upgrade_document(split.document);
  return out;
}

std::vector<fs::path> write_split_wallets(const json::Object &doc, const WalletStorage &source, const fs::path &root) {
  if (!source.is_past_initial_decryption())
    throw WalletFileException("storage needs to be decrypted before its wallet can be split");
  std::vector<SplitDocument> splits = split_accounts_documents(doc);
  std::vector<fs::path> paths;
  for (const SplitDocument &split : splits) {
    fs::path path = root.string() + "." + split.suffix;
    std::error_code ec;
    // Every target path is checked before anything is written, so a collision leaves no partial
    // set of files; a dangling symlink or a failed status check also counts as existing.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found)
      throw WalletFileException("The file " + path.string() + " already exists; the wallet was not split");
    paths.push_back(std::move(path));
  }
  for (size_t i = 0; i < splits.size(); ++i) {
    WalletStorage storage(paths[i]);
    // Checked again just before each write, in case a file appeared after the first pass.
    if (storage.file_exists())
      throw WalletFileException("The file " + paths[i].string() + " already exists; the wallet was not split");
    // The new file is encrypted like the source, which is why the source must already be
    // decrypted.
    storage.copy_encryption_from(source);
    // The document goes through JsonDB as text, and the file receives JsonDB's own dump of it.
    JsonDB db(json::dump(json::Value(std::move(splits[i].document))));
    storage.write(db.dump());
  }
  return paths;
}

}  // namespace halvoren
