// The command table: one descriptor per command, shared by the command line, the
// daemon's JSON-RPC server and the GUI console.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/json.h"

namespace halvoren {

class SimpleConfig;
class Abstract_Wallet;
class Network;
class Daemon;
class Commands;

// Arguments of one call: parameters and options by name, the opened wallet apart.
struct CommandArgs {
  json::Object values;
  // The texts typed on the command line for parameters that were JSON-decoded, so that
  // a parameter read as text keeps its spelling ("0123", "1.50", "null").
  json::Object typed;
  std::shared_ptr<Abstract_Wallet> wallet;

  const json::Value *get(std::string_view name) const { return values.find(name); }
  // The value as text: a text value as it is, else the typed text when there is one,
  // else the JSON form of the value; nothing when absent or null.
  std::optional<std::string> text(std::string_view name) const;
};

using CommandFn = std::function<boost::asio::awaitable<json::Value>(Commands &, CommandArgs &)>;

struct Command {
  std::string name;
  bool requires_network = false;
  bool requires_wallet = false;
  bool requires_password = false;
  std::string description;
  std::string help;  // the description up to its first full stop
  std::vector<std::string> params;
  std::vector<std::string> options;  // in declaration order
  json::Object defaults;             // option name -> default (null: absent)
  CommandFn fn;

  bool has_option(std::string_view option) const;
  // Whether this call needs a wallet: signing with a given private key does not.
  bool needs_wallet(const json::Object &values) const;
  bool needs_password(const json::Object &values) const;
};

// Declares one command; `flags` combines "n", "w", "p". Throws std::logic_error when
// the declaration breaks the table's rules.
Command make_command(std::string name, std::string_view flags, std::string description,
                     std::vector<std::string> params, std::vector<std::pair<std::string, json::Value>> options,
                     CommandFn fn);

// name -> descriptor, built once on first use.
const std::map<std::string, Command> &known_commands();

// The option table (short form, help) and the help of parameters.
struct OptionInfo {
  std::string short_form;  // "-W", or empty
  std::string help;
};
const std::map<std::string, OptionInfo> &command_options();
std::string param_help(std::string_view param);

// The conversion the command line applies to a parameter or option of that name,
// or an empty function when the text stays text.
std::function<json::Value(const std::string &)> arg_conversion(std::string_view name);

// Amounts: whole mivs from decimal ZUNO text ("!" and absent pass unchanged), and
// mivs to ZUNO in to-scientific-string form (150000000 -> "1.5", 1 -> "1E-8").
json::Value satoshis(const json::Value &amount);
std::string format_coin(int64_t mivs);

// The registration functions of each group of commands; the table calls them all.
void register_basic_commands(std::map<std::string, Command> &table);
void register_crypto_commands(std::map<std::string, Command> &table);
void register_key_commands(std::map<std::string, Command> &table);
void register_tx_commands(std::map<std::string, Command> &table);
void register_wallet_commands(std::map<std::string, Command> &table);
void register_secret_commands(std::map<std::string, Command> &table);
void register_address_commands(std::map<std::string, Command> &table);
void register_payment_commands(std::map<std::string, Command> &table);
void register_history_commands(std::map<std::string, Command> &table);
void register_request_commands(std::map<std::string, Command> &table);
void register_network_commands(std::map<std::string, Command> &table);
void register_peer_commands(std::map<std::string, Command> &table);
void register_service_commands(std::map<std::string, Command> &table);
void register_masternode_list_commands(std::map<std::string, Command> &table);

}  // namespace halvoren
