#include "core/shell/password_step.h"

#include <filesystem>

#include "core/foundations/literal.h"
#include "core/shell/command.h"
#include "core/shell/console.h"
#include "core/shell/prompt.h"
#include "core/shell/simple_config.h"
#include "core/wallet/wallet_storage.h"

namespace halvoren {

namespace fs = std::filesystem;

bool plain_document_uses_encryption(const std::string &text) {
  std::optional<json::Value> doc = json::try_parse(text);
  if (!doc) doc = parse_literal(text);
  if (!doc || !doc->is_object()) return false;
  const json::Value *flag = doc->find("use_encryption");
  return flag && flag->truthy();
}

namespace {

[[noreturn]] void stop_with(std::string_view message) {
  print_msg(message);
  throw EntryExit{1};
}

void warn_before_private_keys() {
  print_stderr("WARNING: ALL your private keys are secret.");
  print_stderr("Exposing a single private key can compromise your entire wallet!");
  print_stderr("In particular, DO NOT use 'redeem private key' services proposed by third parties.");
}

void ask_new_password(json::Object &record) {
  std::optional<std::string> first = prompt_line("New password:", false);
  std::optional<std::string> second = prompt_line("Confirm: ", false);
  if (first.value_or("") != second.value_or("")) stop_with("Error: Passwords do not match.");
  if (first && !first->empty()) record.set("new_password", *first);
  else record.erase("new_password");
}

}  // namespace

void password_step(const Command &cmd, SimpleConfig &config, json::Object &record, bool server) {
  const bool needs_wallet = cmd.needs_wallet(record);
  const bool needs_password = cmd.needs_password(record);
  const fs::path path = config.get_wallet_path();
  const bool exists = fs::exists(path);
  if (needs_wallet && !exists) {
    print_msg("Error: Wallet file not found.");
    stop_with("Type 'halvoren-zuno create' to create a new wallet, or provide a path to a wallet with the -w option");
  }
  if (cmd.name == "getprivatekeys") warn_before_private_keys();

  bool need_password = false;
  // Only these cases look at the file: a command sent to a daemon that holds the wallet
  // already does not read it at all.
  if (exists && ((needs_wallet && !server) || needs_password || cmd.name == "load_wallet")) {
    WalletStorage storage(path);  // reads the file; no secrets yet
    const bool encrypted = storage.is_encrypted();
    // Reading the document is the costly part on a large wallet: only when it decides.
    need_password = (needs_wallet && encrypted && !server) || (cmd.name == "load_wallet" && encrypted) ||
                    (needs_password && (encrypted || plain_document_uses_encryption(storage.read())));
    // A file encrypted by a hardware device gets its password from the device.
    if (storage.is_encrypted_with_hw_device()) need_password = false;
  }
  if (need_password && !record.contains("password")) {
    std::optional<std::string> answer = prompt_line("Password:", false);
    if (!answer || answer->empty()) stop_with("Error: Password required");
    record.set("password", *answer);
  }
  if (cmd.name == "password") ask_new_password(record);
}

}  // namespace halvoren
