// Commands on seeds and extended keys that need neither a wallet nor the network.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/chain_params.h"
#include "core/keys/bip32.h"
#include "core/keys/mnemonic.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

awaitable<json::Value> cmd_make_seed(Commands &, CommandArgs &args) {
  const json::Value *nbits = args.get("nbits");
  int64_t bits = (nbits && !nbits->is_null()) ? nbits->as_int() : 132;
  if (bits < 1 || bits > 1024) throw CommandError("nbits must be between 1 and 1024");
  std::string language = args.text("language").value_or("en");
  std::string seed_type = args.text("seed_type").value_or("standard");
  try {
    co_return json::Value(Mnemonic(language).make_seed(seed_type, static_cast<int>(bits)));
  } catch (const std::invalid_argument &e) {
    throw CommandError(e.what());
  }
}

awaitable<json::Value> cmd_convert_xkey(Commands &, CommandArgs &args) {
  std::string xkey = args.text("xkey").value_or("");
  std::string xtype = args.text("xtype").value_or("");
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_xkey(xkey));
  } catch (const std::exception &) {
    throw CommandError("xkey should be a master public/private key");
  }
  if (!net().XPUB_HEADERS.count(xtype)) throw CommandError("unknown xtype: " + xtype);
  BIP32Node converted = node->is_private()
                            ? BIP32Node(xtype, node->privkey(), node->chaincode(), node->depth(), node->fingerprint(),
                                        node->child_number())
                            : BIP32Node(xtype, node->pubkey(), node->chaincode(), node->depth(), node->fingerprint(),
                                        node->child_number());
  co_return json::Value(converted.to_xkey());
}

}  // namespace

void register_key_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("make_seed", "", "Create a seed", {},
                   {{"nbits", 132}, {"language", "en"}, {"seed_type", "standard"}}, cmd_make_seed));
  add(make_command("convert_xkey", "",
                   "Convert xtype of a master key. e.g. xpub -> ypub. Only the 'standard' type exists on this coin, "
                   "so this rewrites a key in the current version bytes.",
                   {"xkey", "xtype"}, {}, cmd_convert_xkey));
}

}  // namespace halvoren
