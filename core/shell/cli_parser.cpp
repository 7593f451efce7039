#include "core/shell/cli_parser.h"

#include "core/foundations/version.h"
#include "core/shell/command.h"

namespace halvoren {

namespace {

using Action = ArgSpec::Action;

ArgSpec flag(std::vector<std::string> flags, std::string dest, std::string help, bool with_default = true) {
  ArgSpec s;
  s.flags = std::move(flags);
  s.dest = std::move(dest);
  s.action = Action::StoreTrue;
  s.has_default = with_default;
  s.default_value = false;
  s.help = std::move(help);
  return s;
}

ArgSpec value(std::vector<std::string> flags, std::string dest, std::string help) {
  ArgSpec s;
  s.flags = std::move(flags);
  s.dest = std::move(dest);
  s.help = std::move(help);
  return s;
}

ArgSpec value_with_default(std::vector<std::string> flags, std::string dest, json::Value def, std::string help) {
  ArgSpec s = value(std::move(flags), std::move(dest), std::move(help));
  s.has_default = true;
  s.default_value = std::move(def);
  return s;
}

void add_global_options(ArgParser &p) {
  p.add(value_with_default({"-v"}, "verbosity", "", "Set verbosity (log levels)"));
  p.add(value_with_default({"-V"}, "verbosity_shortcuts", "", "Set verbosity (shortcut-filter list)"));
  p.add(value({"-D", "--dir"}, "halvoren_path", "halvoren-zuno directory"));
  p.add(flag({"-P", "--portable"}, "portable", "Use local 'halvoren_data' directory"));
  ArgSpec testnet = flag({"--testnet"}, "testnet", "Use Testnet");
  testnet.default_value = !is_release();
  p.add(testnet);
  p.add(flag({"--regtest"}, "regtest", "Use Regtest"));
  p.add(flag({"--force-mainnet"}, "force_mainnet", "Force Mainnet"));
  p.add(flag({"-o", "--offline"}, "offline", "Run offline"));
  p.add(flag({"--run-stacktraces"}, "run_stacktraces", "Run stacktraces thread"));
}

void add_wallet_options(ArgParser &p) {
  p.add(value({"-w", "--wallet"}, "wallet_path", "wallet path"));
  p.add(flag({"--forgetconfig"}, "forget_config", "Forget config on exit"));
}

void add_network_options(ArgParser &p) {
  p.add(value({"-f", "--serverfingerprint"}, "serverfingerprint",
              "only allow connecting to servers with a matching SSL certificate SHA256 fingerprint. To calculate this "
              "yourself: '$ openssl x509 -noout -fingerprint -sha256 -inform pem -in mycertfile.crt'. Enter as 64 hex "
              "chars."));
  p.add(flag({"-1", "--oneserver"}, "oneserver", "connect to one server only", false));
  p.add(value({"-s", "--server"}, "server",
              "set server host:port:protocol, where protocol is either t (tcp) or s (ssl)"));
  p.add(value({"-p", "--proxy"}, "proxy",
              "set proxy [type:]host[:port] (or 'none' to disable proxy), where type is socks4,socks5 or http"));
  p.add(flag({"--noonion"}, "noonion", "do not try to connect to onion servers", false));
  p.add(flag({"--skipmerklecheck"}, "skipmerklecheck", "Tolerate invalid merkle proofs from server", false));
  ArgSpec peers = value({"--zuno-peer"}, "zuno_peers", "add zuno network peer host[:port]");
  peers.action = Action::Append;
  p.add(peers);
  ArgSpec no_net = flag({"--no-zuno-net"}, "run_zuno_net", "do not run zuno network", false);
  no_net.action = Action::StoreFalse;
  p.add(no_net);
  ArgSpec no_mns = flag({"--no-load-mns"}, "protx_load_mns", "do not load protx Masternodes", false);
  no_mns.action = Action::StoreFalse;
  p.add(no_mns);
}

void add_command_parser(ArgParser &top, const Command &cmd) {
  ArgParser &p = top.add_subparser(cmd.name, cmd.help, cmd.description);
  bool wallet_options_added = false;
  for (const auto &option : cmd.options) {
    if (option == "wallet_path" || option == "wallet") {
      if (!wallet_options_added) add_wallet_options(p);
      wallet_options_added = true;
      continue;
    }
    const auto &table = command_options();
    auto info = table.find(option);
    std::vector<std::string> flags;
    if (info != table.end() && !info->second.short_form.empty()) flags.push_back(info->second.short_form);
    flags.push_back("--" + option);
    std::string help = info != table.end() ? info->second.help : "";
    const json::Value &def = cmd.defaults.at(option);
    if (def.is_bool() && !def.as_bool()) {
      p.add(flag(flags, option, help));
    } else {
      ArgSpec s = value(flags, option, help);
      if (!def.is_null()) {
        s.has_default = true;
        s.default_value = def;
      }
      s.convert = arg_conversion(option);
      p.add(s);
    }
  }
  add_global_options(p);
  for (const auto &param : cmd.params) {
    ArgSpec s;
    s.dest = param;
    s.help = param_help(param);
    s.convert = arg_conversion(param);
    p.add(s);
  }
}

}  // namespace

std::unique_ptr<ArgParser> make_cli_parser() {
  auto top = std::make_unique<ArgParser>("halvoren-zuno", "",
                                         "Run 'halvoren-zuno help <command>' to see the help for a command");
  add_global_options(*top);
  add_wallet_options(*top);
  top->add_subparsers("cmd", "<command>");

  ArgParser &gui = top->add_subparser("gui", "Run GUI (default)", "Run Zuno Halvoren Graphical User Interface.");
  ArgSpec url;
  url.dest = "url";
  url.help = "zuno URI (or bip70 file)";
  url.metavar = "url";
  url.optional = true;
  gui.add(url);
  gui.add(value({"-g", "--gui"}, "gui", "select graphical user interface"));
  gui.add(flag({"-m"}, "hide_gui", "hide GUI on startup"));
  gui.add(value({"-L", "--lang"}, "language", "default language used in GUI"));
  gui.add(flag({"--daemon"}, "daemon", "keep daemon running after GUI is closed"));
  add_wallet_options(gui);
  add_network_options(gui);
  add_global_options(gui);

  ArgParser &daemon = top->add_subparser("daemon", "Run Daemon");
  daemon.add(flag({"-d", "--detached"}, "detach", "run daemon in detached mode"));
  add_network_options(daemon);
  add_global_options(daemon);

  for (const auto &[name, cmd] : known_commands()) add_command_parser(*top, cmd);
  return top;
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> names = {"gui", "daemon"};
  for (const auto &[name, cmd] : known_commands()) names.push_back(name);
  return names;
}

}  // namespace halvoren
