// Commands on addresses, message signatures and encryption that need no wallet.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/address.h"
#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecc.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

awaitable<json::Value> cmd_validateaddress(Commands &, CommandArgs &args) {
  co_return json::Value(is_address(text_arg(args, "address")));
}

awaitable<json::Value> cmd_verifymessage(Commands &, CommandArgs &args) {
  std::optional<Bytes> sig = base64_decode(text_arg(args, "signature"));
  // A signature that is not Base64 cannot match anything.
  if (!sig) co_return json::Value(false);
  co_return json::Value(verify_message_with_address(text_arg(args, "address"), *sig,
                                                    to_bytes(text_arg(args, "message"))));
}

awaitable<json::Value> cmd_encrypt(Commands &, CommandArgs &args) {
  std::string pubkey_hex = hex_text_arg(args, "pubkey");
  std::string message = message_text_arg(args, "message");
  try {
    ECPubkey key(bfh(pubkey_hex));
    co_return json::Value(key.encrypt_message(to_bytes(message)));
  } catch (const BitcoinException &e) {
    throw CommandError(e.what());
  }
}

awaitable<json::Value> cmd_createmultisig(Commands &, CommandArgs &args) {
  const json::Value *num = args.get("num");
  const json::Value *pubkeys = args.get("pubkeys");
  if (!num || !num->is_int()) throw CommandError("num must be a whole number");
  if (!pubkeys || !pubkeys->is_array()) throw CommandError("pubkeys must be a list of public keys");
  std::vector<std::string> keys;
  for (const auto &k : pubkeys->as_array()) {
    if (!k.is_string()) throw CommandError("pubkeys must be a list of public keys");
    keys.push_back(k.as_string());
  }
  int64_t m = num->as_int();
  if (m < 1 || m > 16) throw CommandError("num must be between 1 and 16");
  MultisigAddress multisig = create_multisig(static_cast<int>(m), keys);
  json::Object out;
  out.set("address", multisig.address);
  out.set("redeemScript", multisig.redeem_script);
  co_return json::Value(std::move(out));
}

}  // namespace

void register_crypto_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("validateaddress", "", "Check that an address is valid.", {"address"}, {}, cmd_validateaddress));
  add(make_command("verifymessage", "", "Verify a signature.", {"address", "signature", "message"}, {},
                   cmd_verifymessage));
  add(make_command("encrypt", "", "Encrypt a message with a public key. Use quotes if the message contains whitespaces.",
                   {"pubkey", "message"}, {}, cmd_encrypt));
  add(make_command("createmultisig", "", "Create multisig address.", {"num", "pubkeys"}, {}, cmd_createmultisig));
}

}  // namespace halvoren
