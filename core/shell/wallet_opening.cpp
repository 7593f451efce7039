#include "core/shell/wallet_opening.h"

#include "core/shell/console.h"
#include "core/shell/password_step.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_storage.h"

namespace halvoren {

namespace {

[[noreturn]] void stop_with(std::string_view message) {
  print_msg(message);
  throw EntryExit{1};
}

}  // namespace

OpenedWallet open_wallet_for_command(const std::filesystem::path &path, const Password &password,
                                     std::shared_ptr<const WalletConfigView> config) {
  OpenedWallet opened;
  opened.storage = std::make_shared<WalletStorage>(path);
  WalletStorage &storage = *opened.storage;
  if (storage.is_encrypted_with_hw_device()) stop_with("Error: No connected hw device found. Cannot decrypt this wallet.");
  if (storage.is_encrypted()) storage.decrypt(password.value_or(""));
  opened.db = std::make_shared<WalletDB>(storage.read(), /*manual_upgrades=*/false);
  // The old version stays readable by older programs: copy it before the upgrade is saved.
  if (opened.db->upgrade_done()) storage.backup_old_version();
  if (opened.db->check_unfinished_multisig()) stop_with("Error: Can not open unfinished multisig wallet.");
  opened.wallet = Wallet(opened.db, opened.storage, std::move(config));
  return opened;
}

void check_command_password(const Abstract_Wallet &wallet, const Password &password) {
  if (!wallet.has_password()) return;
  try {
    wallet.check_password(password);
  } catch (const InvalidPassword &) {
    stop_with("Error: This password does not decode this wallet.");
  }
}

void put_wallet_away(OpenedWallet &opened) {
  if (!opened.wallet) return;
  if (const std::string &message = opened.storage->backup_message(); !message.empty()) {
    print_stderr(message);
    print_stderr("");
  }
  opened.wallet->save_db();
}

}  // namespace halvoren
