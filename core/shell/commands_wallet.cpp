// Commands on the wallet as a whole: creating and restoring it, its password, raw
// document values, master keys and the seed.
#include <boost/asio/awaitable.hpp>

#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"
#include "core/shell/wallet_config_adapter.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// encrypt_file: true unless given and false.
bool encrypt_file_arg(const CommandArgs &args) {
  const json::Value *v = args.get("encrypt_file");
  return !v || v->is_null() || v->truthy();
}

std::filesystem::path wallet_path_arg(Commands &c, const CommandArgs &args) {
  std::optional<std::string> path = args.text("wallet_path");
  return path && !path->empty() ? std::filesystem::path(*path) : c.config().get_wallet_path();
}

awaitable<json::Value> cmd_create(Commands &c, CommandArgs &args) {
  std::filesystem::path path = wallet_path_arg(c, args);
  std::optional<std::string> seed_type = args.text("seed_type");
  CreatedWallet created = create_new_wallet(path, std::make_shared<WalletConfigAdapter>(c.config()),
                                            text_arg(args, "passphrase"), password_arg(args), encrypt_file_arg(args),
                                            seed_type.value_or("standard"));
  json::Object out;
  out.set("seed", created.seed);
  out.set("path", created.wallet->storage()->path().string());
  out.set("msg", created.msg);
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_restore(Commands &c, CommandArgs &args) {
  std::filesystem::path path = wallet_path_arg(c, args);
  CreatedWallet restored = restore_wallet_from_text(text_arg(args, "text"), path,
                                                    std::make_shared<WalletConfigAdapter>(c.config()),
                                                    text_arg(args, "passphrase"), password_arg(args),
                                                    encrypt_file_arg(args));
  json::Object out;
  out.set("path", restored.wallet->storage()->path().string());
  out.set("msg", restored.msg);
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_password(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  if (wallet.storage()->is_encrypted_with_hw_device() && args.text("new_password"))
    throw CommandError("Can't change the password of a wallet encrypted with a hw device.");
  wallet.update_password(password_arg(args), args.text("new_password"), wallet.storage()->is_encrypted());
  wallet.save_db();
  json::Object out;
  out.set("password", wallet.has_password());
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_get(Commands &, CommandArgs &args) {
  co_return wallet_arg(args).db().get(text_arg(args, "key"));
}

awaitable<json::Value> cmd_getmpk(Commands &, CommandArgs &args) {
  co_return json::Value(wallet_arg(args).get_master_public_key());
}

awaitable<json::Value> cmd_getmasterprivate(Commands &, CommandArgs &args) {
  auto *keystore = dynamic_cast<BIP32_KeyStore *>(wallet_arg(args).get_keystore());
  if (!keystore) throw CommandError("This wallet has no master private key.");
  co_return json::Value(keystore->get_master_private_key(password_arg(args)));
}

awaitable<json::Value> cmd_getseed(Commands &, CommandArgs &args) {
  co_return json::Value(wallet_arg(args).get_seed(password_arg(args)));
}

awaitable<json::Value> cmd_is_synchronized(Commands &c, CommandArgs &args) {
  if (!c.network()) refuse_offline();
  co_return json::Value(wallet_arg(args).is_up_to_date());
}

}  // namespace

void register_wallet_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("create", "",
                   "Create a new wallet. A new English seed is made; keep it in a safe place. The file is encrypted "
                   "with the password unless --encrypt_file is false.",
                   {},
                   {{"passphrase", nullptr},
                    {"password", nullptr},
                    {"encrypt_file", true},
                    {"seed_type", nullptr},
                    {"wallet_path", nullptr}},
                   cmd_create));
  add(make_command("restore", "",
                   "Restore a wallet from text. The text can be a seed phrase, a master public or private key, a list "
                   "of Zuno addresses or a list of private keys.",
                   {"text"},
                   {{"passphrase", nullptr}, {"password", nullptr}, {"encrypt_file", true}, {"wallet_path", nullptr}},
                   cmd_restore));
  add(make_command("password", "wp",
                   "Change wallet password. An encrypted file stays encrypted; an empty new password removes the "
                   "password.",
                   {}, {{"password", nullptr}, {"new_password", nullptr}, {"wallet", nullptr}}, cmd_password));
  add(make_command("is_synchronized", "wn", "Return whether the wallet is synchronized.", {}, {{"wallet", nullptr}},
                   cmd_is_synchronized));
  add(make_command("get", "w", "Return item from wallet storage.", {"key"}, {{"wallet", nullptr}}, cmd_get));
  add(make_command("getmpk", "w", "Get master public key. Return your wallet's master public key.", {},
                   {{"wallet", nullptr}}, cmd_getmpk));
  add(make_command("getmasterprivate", "wp", "Get master private key. Return your wallet's master private key.", {},
                   {{"password", nullptr}, {"wallet", nullptr}}, cmd_getmasterprivate));
  add(make_command("getseed", "wp", "Get seed phrase. Print the generation seed of your wallet.", {},
                   {{"password", nullptr}, {"wallet", nullptr}}, cmd_getseed));
}

}  // namespace halvoren
