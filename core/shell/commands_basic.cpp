// Commands that need neither a wallet nor the network: version, the table itself and
// the configuration.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/literal.h"
#include "core/foundations/version.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"
#include "core/shell/daemon.h"
#include "core/shell/fiat_service.h"
#include "core/shell/simple_config.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

std::string command_names() {
  std::string out;
  for (const auto &[name, command] : known_commands()) out += (out.empty() ? "" : " ") + name;
  return out;
}

awaitable<json::Value> cmd_version(Commands &, CommandArgs &) { co_return json::Value(HALVOREN_VERSION); }

awaitable<json::Value> cmd_commands(Commands &, CommandArgs &) { co_return json::Value(command_names()); }

awaitable<json::Value> cmd_help(Commands &, CommandArgs &) {
  json::Array names;
  for (const auto &[name, command] : known_commands()) names.push_back(name);
  co_return json::Value(std::move(names));
}

awaitable<json::Value> cmd_getconfig(Commands &c, CommandArgs &args) {
  co_return c.config().get(args.text("key").value_or(""));
}

// The value as the user typed it: JSON first, then a literal, then the text itself.
// The RPC credentials always stay text (a password of digits is not a number).
json::Value setconfig_value(const std::string &key, const json::Value &typed) {
  if (!typed.is_string()) return typed;
  const std::string &text = typed.as_string();
  if (key == "rpcuser" || key == "rpcpassword") return typed;
  if (auto v = json::try_parse(text); v && !v->is_string()) return *v;
  if (auto literal = parse_literal(text)) return *literal;
  return typed;
}

awaitable<json::Value> cmd_setconfig(Commands &c, CommandArgs &args) {
  std::string key = args.text("key").value_or("");
  const json::Value *typed = args.get("value");
  json::Value value = setconfig_value(key, typed ? *typed : json::Value());
  c.config().set_key(key, value);
  if (FiatService *fx = c.daemon() ? c.daemon()->fx() : nullptr) fx->on_setting_changed(key);
  co_return json::Value(true);
}

awaitable<json::Value> cmd_get_ssl_domain(Commands &c, CommandArgs &) {
  auto domain = c.config().get_ssl_domain();
  co_return domain ? json::Value(*domain) : json::Value();
}

}  // namespace

void register_basic_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("version", "", "Return the version of Zuno Halvoren.", {}, {}, cmd_version));
  add(make_command("commands", "", "List all commands. The names are separated by single blanks.", {}, {}, cmd_commands));
  add(make_command("help", "", "Return the alphabetical list of command names.", {}, {}, cmd_help));
  add(make_command("getconfig", "", "Return a configuration variable.", {"key"}, {}, cmd_getconfig));
  add(make_command("setconfig", "",
                   "Set a configuration variable. The value may be JSON or a literal; 'rpcuser' and 'rpcpassword' "
                   "are always kept as text.",
                   {"key", "value"}, {}, cmd_setconfig));
  add(make_command("get_ssl_domain", "", "Check and return the SSL domain set in ssl_keyfile and ssl_certfile.", {}, {},
                   cmd_get_ssl_domain));
}

}  // namespace halvoren
