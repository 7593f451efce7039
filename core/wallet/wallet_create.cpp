// New wallets: from a fresh seed, or restored from what the user typed.
#include <filesystem>

#include "core/foundations/address.h"
#include "core/keys/bip32.h"
#include "core/keys/mnemonic.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_internal.h"

namespace halvoren {

namespace {

// Opens storage on a path that must not hold a file. The storage itself refuses to
// write over a file that appears there later, so an existing wallet is never replaced.
std::shared_ptr<WalletStorage> storage_for_new_wallet(const std::filesystem::path &path) {
  if (std::filesystem::exists(path)) throw HalvorenError("Remove the existing wallet first!");
  auto storage = std::make_shared<WalletStorage>(path);
  if (storage->file_exists()) throw HalvorenError("Remove the existing wallet first!");
  return storage;
}

// Trims ASCII whitespace at both ends; empty or all-whitespace input gives an empty string.
std::string strip(std::string_view text) {
  const char *ws = " \t\r\n\v\f";
  const size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const size_t b = text.find_last_not_of(ws);
  return std::string(text.substr(a, b - a + 1));
}

// Sets the password (the first write of the file), fills the address lists and saves.
void finish(Abstract_Wallet &wallet, const Password &password, bool encrypt_file) {
  // No old password is passed because the file does not exist yet.
  wallet.update_password(std::nullopt, password, encrypt_file);
  wallet.synchronize();
  wallet.save_db();
}

}  // namespace

// Makes a fresh English mnemonic of the given seed type and builds a standard keystore from it and
// the passphrase. The keystore goes into an in-memory database before the wallet exists. The seed
// is returned so the caller can show it; it is not recoverable from the result otherwise.
CreatedWallet create_new_wallet(const std::filesystem::path &path, std::shared_ptr<const WalletConfigView> config,
                                std::string_view passphrase, const Password &password, bool encrypt_file,
                                std::string_view seed_type, std::optional<int> gap_limit) {
  auto storage = storage_for_new_wallet(path);
  auto db = std::make_shared<WalletDB>("", false);
  std::string seed = Mnemonic("en").make_seed(seed_type);
  auto ks = from_seed(seed, passphrase);
  db->put("keystore", json::Value(ks->dump()));
  db->put("wallet_type", json::Value("standard"));
  // Stored before the wallet is built, so gap_limit() already sees it when finish synchronizes.
  if (gap_limit) db->put("gap_limit", json::Value(*gap_limit));
  auto wallet = Wallet(db, storage, std::move(config));
  finish(*wallet, password, encrypt_file);
  return {std::move(seed), std::move(wallet),
          "Please keep your seed in a safe place; if you lose it, you will not be able to restore your wallet."};
}

// The stripped text is classified in a fixed order: address list, then private key list, then
// master key, then seed. A gap limit applies only to the keystore branch; imported wallets ignore
// it.
CreatedWallet restore_wallet_from_text(std::string_view text_in, const std::filesystem::path &path,
                                       std::shared_ptr<const WalletConfigView> config, std::string_view passphrase,
                                       const Password &password, bool encrypt_file, std::optional<int> gap_limit) {
  auto storage = storage_for_new_wallet(path);
  auto db = std::make_shared<WalletDB>("", false);
  std::string text = strip(text_in);
  std::unique_ptr<Abstract_Wallet> wallet;
  if (is_address_list(text)) {
    db->put("wallet_type", json::Value("imported"));
    wallet = Wallet(db, storage, config);
    // An address-only wallet needs no keystore; it throws if the import accepted no address.
    if (wallet->import_addresses(split_whitespace(text), nullptr, false).empty())
      throw HalvorenError("None of the given addresses can be imported");
  } else if (is_private_key_list(text, false)) {
    db->put("keystore", json::Value(Imported_KeyStore().dump()));
    db->put("wallet_type", json::Value("imported"));
    wallet = Wallet(db, storage, config);
    auto keys = split_whitespace(text);
    auto [good, bad] = wallet->import_private_keys(keys, std::nullopt, false);
    // Key strings are wiped before the empty-result check, so they are cleared even when that
    // check throws.
    for (auto &k : keys) wipe(k);
    if (good.empty()) throw HalvorenError("None of the given privkeys can be imported");
  } else {
    std::unique_ptr<KeyStore> ks;
    // A master key is tested before a seed, so text matching both is restored as a master key.
    if (is_master_key(text)) ks = from_master_key(text);
    else if (is_seed(text)) ks = from_seed(text, passphrase);
    else throw HalvorenError("Seed or key not recognized");
    db->put("keystore", json::Value(ks->dump()));
    db->put("wallet_type", json::Value("standard"));
    if (gap_limit) db->put("gap_limit", json::Value(*gap_limit));
    wallet = Wallet(db, storage, config);
  }
  wipe(text);
  finish(*wallet, password, encrypt_file);
  // No seed is returned, since restoring creates none.
  return {"", std::move(wallet),
          "This wallet was restored offline. It may contain more addresses than displayed. "
          "Start a daemon and use load_wallet to sync its history."};
}

}  // namespace halvoren
