// halvoren-zuno-regtest: starts the local regression-test network, or, given a command,
// asks a running one to mine, pay, reorganise or misbehave.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/foundations/json.h"
#include "core/foundations/pow_hash.h"
#include "regtest/control_client.h"
#include "regtest/index_server.h"
#include "regtest/network.h"

namespace fs = std::filesystem;
using namespace halvoren;
using namespace halvoren::regtest;

namespace {

// Printed by -h or --help, after which the program exits with status 0. parse sets the 51001 and
// 19999 defaults and derives the TLS port; the other defaults are left to NetworkOptions.
const char kUsage[] = R"(usage:
  halvoren-zuno-regtest [options]                 start the network (Ctrl-C stops it)
  halvoren-zuno-regtest [where] COMMAND [ARGS]    ask a running network

options:
  --datadir DIR      keep the chain, the faucet's key and the state file in DIR
                     (default: ~/.halvoren-zuno-regtest)
  --memory           keep nothing on disk (the state file only with --state-file)
  --servers N        index servers on the chain (default 1)
  --port P           TCP port of server 0, server i takes P + i (default 51001; 0: any)
  --ssl-port P       TLS port of server 0 (default 51002 with one server, else 51101; 0: any)
  --no-tls           no TLS listeners
  --spread-hosts     server i listens on 127.0.0.(i+1), so that a wallet sees each
                     server as a host of its own (the control port stays on 127.0.0.1)
  --control-port P   port of the control interface (default 0: any)
  --blocks N         blocks mined at start on a new chain (default 110)
  --peers N          simulated peers of the coin's peer protocol, peer i on
                     127.0.0.(i+1) (default 0)
  --peer-port P      port of every simulated peer (default 19999; 0: any)
  --masternodes N    simulate N masternodes (registered at height 2 of a new chain)
                     and LLMQ quorums that sign the instant locks (default: off)
  --state-file FILE  where the ports and the control token are written

where (for commands): --datadir DIR or --state-file FILE, as at start.

commands:
  info                          height, tip, mempool, servers, faucet, spork address
  address ADDRESS               balance and history of an address
  transaction TXID              a transaction as hex
  mine [N] [ADDRESS]            mine N blocks (default 1), paying ADDRESS or the faucet
  send ADDRESS AMOUNT           pay AMOUNT coins from the faucet (in the mempool until mined)
  reorg DEPTH [BLOCKS] [MODE]   replace the last DEPTH blocks by BLOCKS new ones (default
                                DEPTH + 1); MODE to_mempool (default), mine or drop
  diverge SERVER [DEPTH] [BLOCKS]   give SERVER a chain of its own
  join SERVER OTHER             SERVER follows OTHER's chain again
  fault SERVER NAME [VALUE]     switch a fault on (VALUE is JSON, default true)
  clear_faults SERVER           every fault off
  new_certificate [true]        a new (with true: expired) TLS certificate
  peers                         the simulated peers
  peer_fault PEER MODE          PEER's next connections suffer MODE: none, junk,
                                oversize, bad_checksum, truncated, silent, deaf,
                                slow, verack_first, no_verack, bad_spork_sig (sporks
                                signed by another key), bad_islock (instant locks
                                signed by a key outside the quorum),
                                wrong_quorum_islock (signed by a quorum not responsible),
                                mnlistdiff_wrong_root or mnlistdiff_wrong_branch
  sporks [NAME VALUE]           the sporks the peers hand out; with NAME VALUE: set one
  quorum                        the quorum that signs instant locks (type, hash, key)
  islock TXID                   the instant lock of an accepted transaction, as hex
  masternodes                   the masternode list at the tip (with --masternodes)
  quorums                       the active quorum commitments at the tip, as hex
  masternode_add                register one more (its ProRegTx hash)
  masternode_change HASH WHAT   WHAT: IP:PORT (new service) or operator_key
  masternode_remove HASH        revoke one
  masternode_ban HASH           ban one (not valid until its next new service)
  call METHOD [JSON ...]        any control method with JSON parameters
  stop                          stop the network
)";

// Falls back to the working directory when HOME is unset or empty, so HOME="" gives
// ./.halvoren-zuno-regtest.
fs::path default_datadir() {
  const char *home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".halvoren-zuno-regtest";
}

// What the command line asks for. The network side reads options; the command side reads datadir,
// state_file and command.
struct Args {
  NetworkOptions options;
  bool memory = false;
  // Only what --datadir gave. parse copies it, or the default, into options.data_dir unless
  // --memory is set, and state_path reads it either way.
  std::optional<fs::path> datadir;
  std::optional<fs::path> state_file;
  // Set only by --ssl-port. When it is unset, parse derives the TLS port from the TCP port and the
  // server count.
  std::optional<uint16_t> ssl_port;
  bool spread_hosts = false;
  // The first argument that is not an option, followed by every argument after it as given,
  // options included.
  std::vector<std::string> command;
};

// std::stoi throws on text that does not start with a number and reads only the leading digits, so
// "80x" gives 80. Port 0 passes the check and means any free port.
uint16_t port_of(const std::string &text) {
  const int v = std::stoi(text);
  if (v < 0 || v > 65535) throw std::invalid_argument("port out of range: " + text);
  return static_cast<uint16_t>(v);
}

// Reads options until the first word that is not an option, then validates the counts and fills in
// the ports, hosts and data directory that depend on them.
Args parse(int argc, char **argv) {
  Args a;
  a.options.tcp_port = 51001;
  a.options.peer_port = 19999;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument by advancing i, so the loop does not see it again; throws when the
    // option is the last argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    // Once a command word has been seen, options are no longer read: "info --datadir x" sends
    // "--datadir" and "x" to the command, so the where options must come first.
    if (!a.command.empty()) a.command.push_back(arg);
    else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--datadir") a.datadir = fs::path(value());
    else if (arg == "--memory") a.memory = true;
    else if (arg == "--servers") a.options.servers = std::stoi(value());
    else if (arg == "--port") a.options.tcp_port = port_of(value());
    else if (arg == "--ssl-port") a.ssl_port = port_of(value());
    else if (arg == "--no-tls") a.options.tls = false;
    else if (arg == "--spread-hosts") a.spread_hosts = true;
    else if (arg == "--control-port") a.options.control_port = port_of(value());
    else if (arg == "--blocks") a.options.initial_blocks = std::stoi(value());
    else if (arg == "--state-file") a.state_file = fs::path(value());
    else if (arg == "--peers") a.options.peers = std::stoi(value());
    else if (arg == "--peer-port") a.options.peer_port = port_of(value());
    else if (arg == "--masternodes") a.options.masternodes = std::stoi(value());
    else if (arg.rfind("--", 0) == 0) throw std::invalid_argument("unknown option " + arg);
    else a.command.push_back(arg);
  }
  // Counts are checked after the loop, so the order of options does not matter; std::stoi errors
  // surface earlier as exceptions of their own.
  if (a.options.servers < 1 || a.options.servers > 100) throw std::invalid_argument("--servers takes 1 to 100");
  if (a.options.peers < 0 || a.options.peers > 100) throw std::invalid_argument("--peers takes 0 to 100");
  // Unset means masternodes are off; an explicit 0 passes the check.
  if (a.options.masternodes && (*a.options.masternodes < 0 || *a.options.masternodes > 1000))
    throw std::invalid_argument("--masternodes takes 0 to 1000");
  if (a.options.initial_blocks < 0) throw std::invalid_argument("--blocks takes a non-negative number");
  // Server i's TCP and TLS ports must not meet: TLS ports start past the TCP ones.
  if (a.spread_hosts)
    for (int i = 0; i < a.options.servers; ++i) a.options.hosts.push_back("127.0.0." + std::to_string(i + 1));
  // An explicit --ssl-port is used as given. Otherwise, with --port 51001 and one server, TLS gets
  // 51002; with three servers, TCP takes 51001–51003 and TLS 51101–51103. With --port 0, both take
  // any free port.
  if (a.ssl_port) a.options.ssl_port = *a.ssl_port;
  else if (a.options.tcp_port == 0) a.options.ssl_port = 0;
  else a.options.ssl_port = static_cast<uint16_t>(a.options.servers == 1 ? a.options.tcp_port + 1 : a.options.tcp_port + 100);
  // With --memory, data_dir stays unset, so the network keeps nothing on disk.
  if (!a.memory) a.options.data_dir = a.datadir.value_or(default_datadir());
  return a;
}

// Where a command looks for the running network: --state-file if given, otherwise state.json in
// --datadir or the default directory.
fs::path state_path(const Args &a) {
  if (a.state_file) return *a.state_file;
  return a.datadir.value_or(default_datadir()) / "state.json";
}

// Turns the command words into a control method and its JSON parameters, calls the running
// network, and prints the result.
int run_command(const Args &a) {
  const std::vector<std::string> &c = a.command;
  json::Array params;
  std::string method = c[0];
  // Text that parses as JSON becomes that value and anything else becomes a string, so "5" gives
  // the number 5, "true" a boolean and "abc" the text "abc".
  auto json_arg = [](const std::string &text) {
    if (auto v = json::try_parse(text)) return *v;
    return json::Value(text);  // a bare word is a text
  };
  if (method == "call") {
    if (c.size() < 2) throw std::invalid_argument("call needs a method");
    method = c[1];
    for (size_t i = 2; i < c.size(); ++i) params.push_back(json_arg(c[i]));
  } else if (method == "send") {
    if (c.size() != 3) throw std::invalid_argument("send takes ADDRESS AMOUNT");
    // Both stay strings, so an address made only of digits is not turned into a number.
    params = {c[1], c[2]};  // the amount stays text, so it is read exactly
  } else if (method == "mine") {
    // N goes through json_arg and is sent as a number; the address is always sent as text.
    if (c.size() > 1) params.push_back(json_arg(c[1]));
    if (c.size() > 2) params.emplace_back(c[2]);
  } else if (method == "fault") {
    if (c.size() < 3) throw std::invalid_argument("fault takes SERVER NAME [VALUE]");
    // SERVER and VALUE go through json_arg, while NAME stays text; VALUE defaults to true, as the
    // usage says.
    params = {json_arg(c[1]), c[2], c.size() > 3 ? json_arg(c[3]) : json::Value(true)};
  } else if (method == "islock") {
    if (c.size() != 2) throw std::invalid_argument("islock takes TXID");
    params = {c[1]};  // a txid of digits alone is still a text
  } else if (method == "masternode_change" || method == "masternode_remove" || method == "masternode_ban") {
    for (size_t i = 1; i < c.size(); ++i) params.emplace_back(c[i]);  // hashes and addresses are texts
  } else {
    // Every other command passes each word through json_arg, so "reorg 2 3 mine" becomes [2, 3,
    // "mine"].
    for (size_t i = 1; i < c.size(); ++i) params.push_back(json_arg(c[i]));
  }
  // A string result is printed without quotes; anything else is printed as JSON indented by 4.
  const json::Value result = ControlClient::from_state_file(state_path(a)).call(method, params);
  if (result.is_string()) std::cout << result.as_string() << "\n";
  else std::cout << json::dump(result, {.indent = 4}) << "\n";
  return 0;
}

// Runs the network in the foreground until it is asked to stop, printing where its servers, peers
// and control port listen.
int run_network(Args &a) {
  load_pow_hash();
  // Signals go to one thread that asks the network to stop; the others never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before RegtestNetwork starts any thread, since new threads inherit the mask; this
  // leaves SIGINT and SIGTERM to the sigwait in the waiter.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  RegtestNetwork network(a.options);
  network.start();
  const json::Value state = network.state();
  // Only an explicit --state-file is written here and removed after the network stops.
  if (a.state_file) write_state_file(*a.state_file, state);

  std::cout << "Zuno regtest network at height " << network.height() << "; faucet " << network.faucet_address() << "\n";
  for (const json::Value &s : state.at("servers").as_array()) {
    std::cout << "server " << s.at("index").as_int() << ": " << s.at("server").as_string();
    if (const json::Value *ssl = s.find("ssl_server")) std::cout << "  " << ssl->as_string();
    std::cout << "\n";
  }
  if (const json::Value *peers = state.find("peers"))
    for (const json::Value &p : peers->as_array())
      std::cout << "peer " << p.at("index").as_int() << ": " << p.at("peer").as_string() << "\n";
  std::cout << "spork address: " << state.at("spork_address").as_string() << "\n";
  if (const json::Value *port = state.find("control_port"))
    std::cout << "control: 127.0.0.1:" << port->as_int() << "\n";
  if (a.state_file) std::cout << "state: " << a.state_file->string() << "\n";
  else if (a.options.data_dir) std::cout << "state: " << (*a.options.data_dir / "state.json").string() << "\n";
  std::cout << "connect a wallet: halvoren-zuno --regtest --oneserver --server "
            << state.at("servers").at(0).at("server").as_string() << "\n"
            << "Ctrl-C stops the network." << std::endl;

  // The set is captured by value, and the thread asks the network to stop once SIGINT or SIGTERM
  // arrives.
  std::thread waiter([&network, signals]() {
    int sig = 0;
    sigwait(&signals, &sig);
    network.request_stop();
  });
  // Blocks until a stop is requested, by the waiter or by any other caller of request_stop.
  network.wait_for_stop_request();
  network.stop();
  if (a.state_file) fs::remove(*a.state_file);
  // The waiter may still wait for a signal: hand it one.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::cout << "stopped" << std::endl;
  return 0;
}

}  // namespace

// set_regtest runs before anything else. Argument errors, RpcError from a command and any other
// std::exception all print "error: " with the message and exit with status 1.
int main(int argc, char **argv) {
  try {
    set_regtest();
    Args a = parse(argc, argv);
    if (!a.command.empty()) return run_command(a);
    return run_network(a);
  } catch (const RpcError &e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
