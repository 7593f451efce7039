// Commands that show or use the wallet's private keys: export, import, message
// signatures and decryption. Results go to standard output only; nothing here logs a
// key, a password or a message.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/quoted.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// Drops leading and trailing spaces, tabs, CR and LF. For "  abc\n", first is 2 and the last
// non-blank is at 4, giving substr(2, 3) = "abc"; a string of blanks only gives "".
std::string trimmed(std::string text) {
  const char *blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

awaitable<json::Value> cmd_getprivatekeys(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  // The password is taken once and used for every address in a list.
  Password password = password_arg(args);
  const json::Value *address = args.get("address");
  if (address && address->is_array()) {
    json::Array keys;
    for (const json::Value &item : address->as_array()) {
      // A non-string item fails the whole command, so no key is returned for the items before it
      // either.
      if (!item.is_string()) throw CommandError("address must be a Zuno address instead of " + repr(item));
      keys.push_back(wallet.export_private_key(trimmed(item.as_string()), password));
    }
    co_return json::Value(std::move(keys));
  }
  // A single address, with surrounding whitespace removed first, gives one key rather than a
  // one-element list.
  co_return json::Value(wallet.export_private_key(trimmed(text_arg(args, "address")), password));
}

// "m/0/50" as given, or a list of indexes such as [0, 50].
std::string derivation_path_arg(const CommandArgs &args) {
  const json::Value *path = args.get("path");
  // Anything but an array, an absent path included, goes to text_arg unchanged.
  if (!path || !path->is_array()) return text_arg(args, "path");
  std::string text = "m";
  for (const json::Value &index : path->as_array()) {
    // [0, 50] builds "m", then "m/0", then "m/0/50"; an empty list gives "m". A negative or
    // non-integer index refuses the whole path.
    if (!index.is_int() || index.as_int() < 0) throw CommandError("path must be a derivation path instead of " + repr(path));
    text += '/';
    text += std::to_string(index.as_int());
  }
  return text;
}

awaitable<json::Value> cmd_getprivatekeyforpath(Commands &, CommandArgs &args) {
  co_return json::Value(wallet_arg(args).export_private_key_for_path(derivation_path_arg(args), password_arg(args)));
}

awaitable<json::Value> cmd_importprivkey(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  // Failures here come back as an "Error: ..." string result instead of a CommandError. This
  // covers both a wallet type that cannot import and any exception thrown while importing.
  if (!wallet.can_import_privkey())
    co_return json::Value(
        "Error: This type of wallet cannot import private keys. Try to create a new wallet with that key.");
  try {
    std::string address = wallet.import_private_key(text_arg(args, "privkey"), password_arg(args));
    co_return json::Value("Keypair imported: " + address);
  } catch (const std::exception &e) {
    co_return json::Value("Error: " + halvoren::quoted(e.what()));
  }
}

awaitable<json::Value> cmd_dumpprivkeys(Commands &, CommandArgs &) {
  // Touches no wallet and no key; it only points to the pipe.
  co_return json::Value(
      "This command is deprecated. Use a pipe instead: 'halvoren-zuno listaddresses | halvoren-zuno getprivatekeys - '");
}

awaitable<json::Value> cmd_getpubkeys(Commands &, CommandArgs &args) {
  json::Array keys;
  // Copies each key string the wallet gives into the result list, in its order.
  for (const std::string &key : wallet_arg(args).get_public_keys(text_arg(args, "address"))) keys.push_back(key);
  co_return json::Value(std::move(keys));
}

awaitable<json::Value> cmd_signmessage(Commands &, CommandArgs &args) {
  // The wallet gives the 65-byte signature in hex; users exchange it in Base64.
  std::string hex =
      wallet_arg(args).sign_message(text_arg(args, "address"), message_text_arg(args, "message"), password_arg(args));
  // The Base64 text encodes the decoded bytes, not the hex characters.
  co_return json::Value(base64_encode(bfh(hex)));
}

awaitable<json::Value> cmd_decrypt(Commands &, CommandArgs &args) {
  // pubkey goes through hex_text_arg and encrypted through message_text_arg before the wallet sees
  // either.
  std::string pubkey = hex_text_arg(args, "pubkey");
  std::string encrypted = message_text_arg(args, "encrypted");
  Bytes plain = wallet_arg(args).decrypt_message(pubkey, encrypted, password_arg(args));
  // The plaintext bytes are copied into the result string one to one, with no check that they are
  // valid text.
  co_return json::Value(std::string(plain.begin(), plain.end()));
}

}  // namespace

void register_secret_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  // pw_wallet is the option list of every command here registered with "wp".
  const std::vector<std::pair<std::string, json::Value>> pw_wallet = {{"password", nullptr}, {"wallet", nullptr}};
  add(make_command("getprivatekeys", "wp",
                   "Get private keys of addresses. You may pass a single wallet address, or a list of wallet "
                   "addresses.",
                   {"address"}, pw_wallet, cmd_getprivatekeys));
  add(make_command("getprivatekeyforpath", "wp",
                   "Get private key corresponding to derivation path (address index). 'path' can be either a str such "
                   "as \"m/0/50\", or a list of ints such as [0, 50].",
                   {"path"}, pw_wallet, cmd_getprivatekeyforpath));
  add(make_command("importprivkey", "wp",
                   "Import a private key. The key's address is added to an imported-keys wallet.", {"privkey"},
                   pw_wallet, cmd_importprivkey));
  // The only command here with an empty requirement string and no options.
  add(make_command("dumpprivkeys", "", "Deprecated. Pipe listaddresses into getprivatekeys instead.", {}, {},
                   cmd_dumpprivkeys));
  // getpubkeys takes only the wallet option, with "w" instead of "wp".
  add(make_command("getpubkeys", "w", "Return the public keys for a wallet address.", {"address"},
                   {{"wallet", nullptr}}, cmd_getpubkeys));
  add(make_command("signmessage", "wp", "Sign a message with a key. Use quotes if your message contains whitespaces.",
                   {"address", "message"}, pw_wallet, cmd_signmessage));
  add(make_command("decrypt", "wp", "Decrypt a message encrypted with a public key.", {"pubkey", "encrypted"},
                   pw_wallet, cmd_decrypt));
}

}  // namespace halvoren
