// Commands that talk to the daemon's network: server queries, broadcasting, the
// daemon's own wallets. Without a network (the offline road) each one refuses; the
// entry point refuses them before a wallet is even opened.
#include <boost/asio/awaitable.hpp>

#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// This build has no network manager to hand the request to.
awaitable<json::Value> cmd_needs_network(Commands &, CommandArgs &) {
  refuse_offline();
  co_return json::Value();
}

}  // namespace

void register_network_commands(std::map<std::string, Command> &table) {
  auto add = [&](std::string name, std::string description, std::vector<std::string> params,
                 std::vector<std::pair<std::string, json::Value>> options = {}) {
    Command c = make_command(std::move(name), "n", std::move(description), std::move(params), std::move(options),
                             cmd_needs_network);
    table.emplace(c.name, std::move(c));
  };
  add("getinfo", "Fetch the blockchain network info. The data directory, the main server, heights, the number of "
                 "connected servers, the configured wallet and the fee rate.", {});
  add("stop", "Stop the daemon.", {});
  add("list_wallets", "List the wallets opened in the daemon. Each with its path and whether it is synchronized.", {});
  add("load_wallet", "Open a wallet in the daemon.", {}, {{"wallet_path", nullptr}, {"password", nullptr}});
  add("close_wallet", "Close a wallet opened in the daemon.", {}, {{"wallet_path", nullptr}});
  add("broadcast", "Broadcast a transaction to the network. Returns its txid.", {"tx"});
  add("gettransaction", "Retrieve a transaction. From the wallet when it holds it, else from the server.", {"txid"},
      {{"wallet", nullptr}});
  add("sweep", "Sweep private keys. Returns a transaction that spends the coins of the keys to the destination; it "
               "is not broadcast.",
      {"privkey", "destination"}, {{"fee", nullptr}, {"nocheck", false}, {"imax", 100}});
  add("getfeerate", "Return the current suggested fee rate (in mivs/kB), according to config settings or supplied "
                    "parameters.",
      {}, {{"fee_method", nullptr}, {"fee_level", nullptr}});
  add("getaddresshistory", "Return the transaction history of any address. The server's answer, not verified.",
      {"address"});
  add("getaddressbalance", "Return the balance of any address. The server's answer, not verified.", {"address"});
  add("getaddressunspent", "Returns the UTXO list of any address. The server's answer, not verified.", {"address"});
  add("getmerkle", "Get Merkle branch of a transaction included in a block.", {"txid", "height"});
  add("getservers", "Return the list of known servers.", {});
  add("notify", "Watch an address. Every time the address changes, a http POST is sent to the URL; an empty URL "
                "stops watching.",
      {"address", "URL"});
  add("exportcp", "Export checkpoints to file.", {"cpfile"});
}

}  // namespace halvoren
