// Commands that talk to the daemon's network or manage its wallets. Without a daemon
// (the offline road) each one refuses; the entry point refuses them before a wallet is
// even opened.
#include <algorithm>
#include <sstream>
#include <boost/asio/awaitable.hpp>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/version.h"
#include "core/network/network.h"
#include "core/network/notifier.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/daemon.h"
#include "core/shell/simple_config.h"
#include "core/shell/wallet_config_adapter.h"
#include "core/shell/wallet_network_view.h"
#include "core/shell/worker_pool.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_sweep.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

Network &network_of(Commands &c) {
  if (!c.network()) refuse_offline();
  return *c.network();
}

Daemon &daemon_of(Commands &c) {
  if (!c.daemon()) refuse_offline();
  return *c.daemon();
}

std::string scripthash_arg(const CommandArgs &args) {
  const std::string address = text_arg(args, "address");
  if (!is_address(address)) throw CommandError("Invalid address: " + address);
  return address_to_scripthash(address);
}

awaitable<json::Value> cmd_getinfo(Commands &c, CommandArgs &) {
  Network &net = network_of(c);
  json::Object info;
  info.set("path", c.config().path().string());
  const std::optional<ServerAddr> main = net.main_server();
  info.set("server", main ? json::Value(main->host()) : json::Value(net.default_server().host()));
  info.set("blockchain_height", net.get_local_height());
  info.set("server_height", net.get_server_height());
  info.set("spv_nodes", static_cast<int64_t>(net.get_interfaces().size()));
  info.set("connected", net.is_connected());
  info.set("auto_connect", net.get_parameters().auto_connect);
  info.set("version", std::string(HALVOREN_VERSION));
  info.set("default_wallet", c.config().get_wallet_path().string());
  const std::optional<int64_t> fee = c.config().fee_per_kb();
  info.set("fee_per_kb", fee ? json::Value(*fee) : json::Value());
  co_return info;
}

awaitable<json::Value> cmd_stop(Commands &c, CommandArgs &) {
  daemon_of(c).stop();
  co_return json::Value("Daemon stopped");
}

awaitable<json::Value> cmd_list_wallets(Commands &c, CommandArgs &) {
  json::Array out;
  for (const auto &[path, wallet] : daemon_of(c).get_wallets()) {
    // Progress of the synchronisation under way: server requests sent and answered.
    const auto [sent, answered] = wallet->get_history_sync_state_details();
    out.push_back(json::Object{{"path", path},
                               {"synchronized", wallet->is_up_to_date()},
                               {"requests_sent", sent},
                               {"requests_answered", answered}});
  }
  co_return out;
}

awaitable<json::Value> cmd_load_wallet(Commands &c, CommandArgs &args) {
  Daemon &daemon = daemon_of(c);
  const std::string path = text_arg(args, "wallet_path");
  const std::optional<std::string> password = password_arg(args);
  co_return json::Value(daemon.load_wallet(path, password, /*manual_upgrades=*/false) != nullptr);
}

awaitable<json::Value> cmd_close_wallet(Commands &c, CommandArgs &args) {
  co_return json::Value(daemon_of(c).stop_wallet(text_arg(args, "wallet_path")));
}

awaitable<json::Value> cmd_broadcast(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  Transaction tx(hex_text_arg(args, "tx"));
  co_return json::Value(co_await net.broadcast_transaction(std::move(tx)));
}

awaitable<json::Value> cmd_gettransaction(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  const std::string txid = text_arg(args, "txid");
  check_txid(txid);
  if (args.wallet)
    if (std::shared_ptr<const Transaction> tx = args.wallet->db().get_transaction(txid)) co_return json::Value(tx->serialize());
  std::string raw;
  try {
    raw = co_await net.get_transaction(txid);
  } catch (const UntrustedServerReturnedError &) {
    throw CommandError("Unknown transaction");
  }
  if (Transaction(raw).txid() != txid) throw CommandError("Mismatching txid");
  co_return json::Value(raw);
}

awaitable<json::Value> cmd_getfeerate(Commands &c, CommandArgs &args) {
  std::optional<bool> dyn;
  std::optional<bool> mempool;
  if (std::optional<std::string> method = args.text("fee_method")) {
    std::string lower = *method;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower == "static") dyn = false;
    else if (lower == "eta") dyn = true, mempool = false;
    else throw CommandError("Invalid fee estimation method: " + *method);
  }
  std::optional<Decimal> level;
  if (const json::Value *v = args.get("fee_level"); v && !v->is_null()) level = v->as_decimal();
  const std::optional<int64_t> fee = c.config().fee_per_kb(dyn, mempool, level);
  co_return fee ? json::Value(*fee) : json::Value();
}

awaitable<json::Value> cmd_getaddresshistory(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  json::Array out;
  for (const HistoryEntry &h : co_await net.get_history_for_scripthash(scripthash_arg(args))) {
    json::Object entry{{"tx_hash", h.txid}, {"height", h.height}};
    if (h.fee) entry.set("fee", *h.fee);
    out.push_back(std::move(entry));
  }
  co_return out;
}

awaitable<json::Value> cmd_getaddressbalance(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  const ServerBalance b = co_await net.get_balance_for_scripthash(scripthash_arg(args));
  co_return json::Object{{"confirmed", format_coin(b.confirmed)}, {"unconfirmed", format_coin(b.unconfirmed)}};
}

awaitable<json::Value> cmd_getaddressunspent(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  json::Array out;
  for (const Unspent &u : co_await net.listunspent_for_scripthash(scripthash_arg(args)))
    out.push_back(json::Object{{"tx_hash", u.txid}, {"tx_pos", u.tx_pos}, {"height", u.height}, {"value", u.value}});
  co_return out;
}

awaitable<json::Value> cmd_getmerkle(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  const std::string txid = text_arg(args, "txid");
  check_txid(txid);
  const std::optional<int64_t> height = int_arg(args, "height");
  if (!height || *height < 0 || *height > std::numeric_limits<int>::max()) throw CommandError("height must be a block height");
  const MerkleProof proof = co_await net.get_merkle_for_transaction(txid, static_cast<int>(*height));
  json::Array merkle;
  for (const std::string &h : proof.merkle) merkle.emplace_back(h);
  co_return json::Object{{"block_height", proof.block_height}, {"merkle", std::move(merkle)}, {"pos", proof.pos}};
}

awaitable<json::Value> cmd_getservers(Commands &c, CommandArgs &) {
  co_return servers_to_json(network_of(c).get_servers());
}

awaitable<json::Value> cmd_exportcp(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  try {
    net.export_checkpoints(text_arg(args, "cpfile"));
  } catch (const std::exception &e) {
    co_return json::Value("Error exporting checkpoints: " + std::string(e.what()));
  }
  co_return json::Value("Exporting checkpoints done");
}

// Not yet served by this daemon.
awaitable<json::Value> cmd_sweep(Commands &c, CommandArgs &args) {
  Network &net = network_of(c);
  std::vector<std::string> privkeys;
  std::istringstream words(text_arg(args, "privkey"));
  for (std::string word; words >> word;) privkeys.push_back(word);
  const std::string destination = text_arg(args, "destination");
  const std::optional<int64_t> fee = fee_arg(args);
  const int imax = static_cast<int>(int_arg(args, "imax").value_or(100));
  SimpleConfig &config = c.config();
  // The server is asked from a worker thread: sweeping waits for each answer.
  std::function<std::string()> build = [&net, &config, privkeys, destination, fee, imax]() {
    NetworkWalletView view(net, config);
    const WalletConfigAdapter wallet_config(config);
    const PartialTransaction tx = sweep(privkeys, view, wallet_config, destination, fee, imax);
    return tx.serialize();
  };
  co_return json::Value(co_await on_worker(std::move(build)));
}

awaitable<json::Value> cmd_notify(Commands &c, CommandArgs &args) {
  network_of(c);
  Notifier *notifier = daemon_of(c).notifier();
  if (!notifier) refuse_offline();
  const std::string address = text_arg(args, "address");
  const std::string url = args.text("URL").value_or("");
  if (url.empty()) {
    notifier->stop_watching_addr(address);
  } else {
    try {
      notifier->start_watching_addr(address, url);
    } catch (const HalvorenError &e) {
      throw CommandError(e.what());
    }
  }
  co_return json::Value(true);
}

}  // namespace

void register_network_commands(std::map<std::string, Command> &table) {
  auto add = [&](std::string name, std::string description, std::vector<std::string> params,
                 std::vector<std::pair<std::string, json::Value>> options, CommandFn fn) {
    Command c = make_command(std::move(name), "n", std::move(description), std::move(params), std::move(options),
                             std::move(fn));
    table.emplace(c.name, std::move(c));
  };
  add("getinfo", "Fetch the blockchain network info. The data directory, the main server, heights, the number of "
                 "connected servers, the configured wallet and the fee rate.",
      {}, {}, cmd_getinfo);
  add("stop", "Stop the daemon.", {}, {}, cmd_stop);
  add("list_wallets",
      "List the wallets opened in the daemon. Each with its path, whether it is synchronized, and the server "
      "requests of its synchronization sent and answered.",
      {}, {},
      cmd_list_wallets);
  add("load_wallet", "Open a wallet in the daemon.", {}, {{"wallet_path", nullptr}, {"password", nullptr}},
      cmd_load_wallet);
  add("close_wallet", "Close a wallet opened in the daemon.", {}, {{"wallet_path", nullptr}}, cmd_close_wallet);
  add("broadcast", "Broadcast a transaction to the network. Returns its txid.", {"tx"}, {}, cmd_broadcast);
  add("gettransaction", "Retrieve a transaction. From the wallet when it holds it, else from the server.", {"txid"},
      {{"wallet", nullptr}}, cmd_gettransaction);
  add("sweep", "Sweep private keys. Returns a transaction that spends the coins of the keys to the destination; it "
               "is not broadcast.",
      {"privkey", "destination"}, {{"fee", nullptr}, {"nocheck", false}, {"imax", 100}}, cmd_sweep);
  add("getfeerate", "Return the current suggested fee rate (in mivs/kB), according to config settings or supplied "
                    "parameters.",
      {}, {{"fee_method", nullptr}, {"fee_level", nullptr}}, cmd_getfeerate);
  add("getaddresshistory", "Return the transaction history of any address. The server's answer, not verified.",
      {"address"}, {}, cmd_getaddresshistory);
  add("getaddressbalance", "Return the balance of any address. The server's answer, not verified.", {"address"}, {},
      cmd_getaddressbalance);
  add("getaddressunspent", "Returns the UTXO list of any address. The server's answer, not verified.", {"address"}, {},
      cmd_getaddressunspent);
  add("getmerkle", "Get Merkle branch of a transaction included in a block.", {"txid", "height"}, {}, cmd_getmerkle);
  add("getservers", "Return the list of known servers.", {}, {}, cmd_getservers);
  add("notify", "Watch an address. Every time the address changes, a http POST is sent to the URL; an empty URL "
                "stops watching.",
      {"address", "URL"}, {}, cmd_notify);
  add("exportcp", "Export checkpoints to file.", {"cpfile"}, {}, cmd_exportcp);
}

}  // namespace halvoren
