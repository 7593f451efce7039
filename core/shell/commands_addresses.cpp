// Commands on the wallet's addresses: listing with filters, new and unused addresses,
// the gap limit, frozen marks and labels.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/quoted.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

awaitable<json::Value> cmd_ismine(Commands &, CommandArgs &args) {
  co_return json::Value(wallet_arg(args).is_mine(text_arg(args, "address")));
}

struct AddressFilter {
  bool receiving, change, frozen, unused, funded;

  bool keeps(const Abstract_Wallet &wallet, const std::string &address) const {
    if (frozen && !wallet.is_frozen_address(address)) return false;
    if (receiving && wallet.is_change(address)) return false;
    if (change && !wallet.is_change(address)) return false;
    if (unused && wallet.is_used(address)) return false;
    if (funded && wallet.is_empty(address)) return false;
    return true;
  }
};

awaitable<json::Value> cmd_listaddresses(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  AddressFilter filter{flag_arg(args, "receiving"), flag_arg(args, "change"), flag_arg(args, "frozen"),
                       flag_arg(args, "unused"), flag_arg(args, "funded")};
  const bool balance = flag_arg(args, "balance");
  const bool labels = flag_arg(args, "labels");
  std::vector<std::string> addresses = wallet.get_addresses();
  for (std::string &address : wallet.get_fuzo_ks_addresses()) addresses.push_back(std::move(address));
  json::Array out;
  for (const std::string &address : addresses) {
    if (!filter.keeps(wallet, address)) continue;
    if (!balance && !labels) {
      out.push_back(address);
      continue;
    }
    json::Array item{json::Value(address)};
    if (balance) item.push_back(format_coin(wallet.get_addr_balance(address).total()));
    if (labels) item.push_back(halvoren::quoted(wallet.get_label(address)));
    out.push_back(std::move(item));
  }
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_getunusedaddress(Commands &, CommandArgs &args) {
  std::optional<std::string> address = wallet_arg(args).get_unused_address();
  co_return address ? json::Value(*address) : json::Value();
}

awaitable<json::Value> cmd_createnewaddress(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::string address = wallet.create_new_address(false);
  co_return json::Value(address);
}

awaitable<json::Value> cmd_changegaplimit(Commands &, CommandArgs &args) {
  if (!flag_arg(args, "iknowwhatimdoing"))
    throw CommandError(
        "WARNING: Are you SURE you want to change the gap limit?\n"
        "It makes recovering your wallet from seed difficult!\n"
        "Please do your research and make sure you understand the implications.\n"
        "Typically only merchants and power users might want to do this.\n"
        "To proceed, try again, with the --iknowwhatimdoing option.");
  auto *wallet = dynamic_cast<Deterministic_Wallet *>(&wallet_arg(args));
  if (!wallet) throw CommandError("This wallet is not deterministic.");
  std::optional<int64_t> limit = int_arg(args, "new_limit");
  if (!limit || *limit < 0 || *limit > 1'000'000) throw CommandError("new_limit must be a whole number from 0 to 1000000");
  co_return json::Value(wallet->change_gap_limit(static_cast<int>(*limit)));
}

awaitable<json::Value> cmd_getminacceptablegap(Commands &c, CommandArgs &args) {
  if (!c.network()) refuse_offline();
  auto *wallet = dynamic_cast<Deterministic_Wallet *>(&wallet_arg(args));
  if (!wallet) throw CommandError("This wallet is not deterministic.");
  if (!wallet->is_up_to_date()) throw CommandError("Wallet not fully synchronized.");
  co_return json::Value(static_cast<int64_t>(wallet->min_acceptable_gap()));
}

awaitable<json::Value> set_frozen(CommandArgs &args, bool freeze) {
  co_return json::Value(wallet_arg(args).set_frozen_state_of_addresses({text_arg(args, "address")}, freeze));
}
awaitable<json::Value> cmd_freeze(Commands &, CommandArgs &args) { return set_frozen(args, true); }
awaitable<json::Value> cmd_unfreeze(Commands &, CommandArgs &args) { return set_frozen(args, false); }

awaitable<json::Value> cmd_setlabel(Commands &, CommandArgs &args) {
  wallet_arg(args).set_label(text_arg(args, "key"), text_arg(args, "label"));
  co_return json::Value();
}

}  // namespace

void register_address_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  const std::vector<std::pair<std::string, json::Value>> wallet_only = {{"wallet", nullptr}};
  add(make_command("ismine", "w", "Check if address is in wallet. Return true if and only address is in wallet.",
                   {"address"}, wallet_only, cmd_ismine));
  add(make_command("listaddresses", "w",
                   "List wallet addresses. Returns the list of all addresses in your wallet. Use optional arguments to "
                   "filter the results.",
                   {},
                   {{"receiving", false},
                    {"change", false},
                    {"labels", false},
                    {"frozen", false},
                    {"unused", false},
                    {"funded", false},
                    {"balance", false},
                    {"wallet", nullptr}},
                   cmd_listaddresses));
  add(make_command("getunusedaddress", "w",
                   "Returns the first unused address of the wallet, or None if all addresses are used.", {},
                   wallet_only, cmd_getunusedaddress));
  add(make_command("createnewaddress", "w",
                   "Create a new receiving address, beyond the gap limit of the wallet.", {}, wallet_only,
                   cmd_createnewaddress));
  add(make_command("changegaplimit", "w",
                   "Change the gap limit of the wallet. Needs --iknowwhatimdoing: a larger gap makes recovering the "
                   "wallet from its seed difficult.",
                   {"new_limit"}, {{"iknowwhatimdoing", false}, {"wallet", nullptr}}, cmd_changegaplimit));
  add(make_command("getminacceptablegap", "wn",
                   "Returns the minimum value for gap limit that would be sufficient to discover all known addresses "
                   "in the wallet.",
                   {}, wallet_only, cmd_getminacceptablegap));
  add(make_command("freeze", "w", "Freeze address. Freeze the funds at one of your wallet's addresses.", {"address"},
                   wallet_only, cmd_freeze));
  add(make_command("unfreeze", "w", "Unfreeze address. Unfreeze the funds at one of your wallet's address.",
                   {"address"}, wallet_only, cmd_unfreeze));
  add(make_command("setlabel", "w", "Assign a label to an item. Item may be a Zuno address or a transaction ID.",
                   {"key", "label"}, wallet_only, cmd_setlabel));
}

}  // namespace halvoren
