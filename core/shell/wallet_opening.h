// Opening the wallet file for one command on the offline road, and putting it away
// afterwards.
#pragma once

#include <filesystem>
#include <memory>

#include "core/keys/keystore.h"
#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

class Abstract_Wallet;
class WalletStorage;
class WalletDB;

struct OpenedWallet {
  std::shared_ptr<WalletStorage> storage;
  std::shared_ptr<WalletDB> db;
  std::shared_ptr<Abstract_Wallet> wallet;
};

// Reads and decrypts the file (InvalidPassword on a wrong file password), loads the
// document with automatic upgrades and, when an upgrade was done, copies the old file
// aside before anything is written; builds the wallet. A file encrypted by a hardware
// device (no device support here) and an unfinished multisig wallet print their message
// and throw EntryExit{1}. Other failures (WalletFileException, WalletFileBusy ...)
// propagate with their text.
OpenedWallet open_wallet_for_command(const std::filesystem::path &path, const Password &password,
                                     std::shared_ptr<const WalletConfigView> config);

// When the wallet has a password, `password` must open it: otherwise prints "Error: This
// password does not decode this wallet." and throws EntryExit{1}.
void check_command_password(const Abstract_Wallet &wallet, const Password &password);

// After the command: the storage's backup message (with an empty line) on standard error
// when there is one, then the document is saved if it changed.
void put_wallet_away(OpenedWallet &opened);

}  // namespace halvoren
