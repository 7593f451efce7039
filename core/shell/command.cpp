#include "core/shell/command.h"

#include <algorithm>
#include <stdexcept>

#include "core/foundations/base58.h"
#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/literal.h"

namespace halvoren {

std::optional<std::string> CommandArgs::text(std::string_view name) const {
  const json::Value *v = values.find(name);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->as_string();
  if (const json::Value *t = typed.find(name); t && t->is_string()) return t->as_string();
  if (v->is_null()) return std::nullopt;
  if (v->is_number()) return v->number_text();
  return json::dump(*v);
}

bool Command::has_option(std::string_view option) const {
  return std::find(options.begin(), options.end(), option) != options.end();
}

namespace {
bool signs_with_given_key(const Command &c, const json::Object &values) {
  const json::Value *privkey = values.find("privkey");
  return c.name == "signtransaction" && privkey && privkey->truthy();
}
bool unsigned_payment(const Command &c, const json::Object &values) {
  const json::Value *flag = values.find("unsigned");
  return (c.name == "payto" || c.name == "paytomany") && flag && flag->truthy();
}
}  // namespace

bool Command::needs_wallet(const json::Object &values) const {
  return requires_wallet && !signs_with_given_key(*this, values);
}

bool Command::needs_password(const json::Object &values) const {
  return requires_password && !signs_with_given_key(*this, values) && !unsigned_payment(*this, values);
}

Command make_command(std::string name, std::string_view flags, std::string description,
                     std::vector<std::string> params, std::vector<std::pair<std::string, json::Value>> options,
                     CommandFn fn) {
  Command c;
  c.name = std::move(name);
  c.requires_network = flags.find('n') != std::string_view::npos;
  c.requires_wallet = flags.find('w') != std::string_view::npos;
  c.requires_password = flags.find('p') != std::string_view::npos;
  c.description = std::move(description);
  size_t stop = c.description.find('.');
  c.help = stop == std::string::npos ? c.description : c.description.substr(0, stop);
  c.params = std::move(params);
  for (auto &[option, default_value] : options) {
    c.options.push_back(option);
    c.defaults.set(option, std::move(default_value));
  }
  c.fn = std::move(fn);

  auto fail = [&](const std::string &why) { throw std::logic_error("command " + c.name + ": " + why); };
  if (c.requires_password && !c.requires_wallet) fail("needs a password but no wallet");
  for (const char *special : {"wallet_path", "wallet"})
    if (std::find(c.params.begin(), c.params.end(), special) != c.params.end()) fail(std::string(special) + " must be an option");
  if (c.has_option("wallet_path") && c.has_option("wallet")) fail("takes both wallet_path and wallet");
  if (c.requires_wallet && !c.has_option("wallet")) fail("needs a wallet but has no wallet option");
  return c;
}

const std::map<std::string, Command> &known_commands() {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t;
    register_basic_commands(t);
    register_crypto_commands(t);
    register_key_commands(t);
    register_tx_commands(t);
    register_wallet_commands(t);
    register_secret_commands(t);
    register_address_commands(t);
    register_payment_commands(t);
    register_history_commands(t);
    register_request_commands(t);
    register_network_commands(t);
    register_peer_commands(t);
    register_service_commands(t);
    register_masternode_list_commands(t);
    return t;
  }();
  return table;
}

const std::map<std::string, OptionInfo> &command_options() {
  static const std::map<std::string, OptionInfo> table = {
      {"password", {"-W", "Password"}},
      {"new_password", {"", "New Password"}},
      {"encrypt_file", {"", "Whether the file on disk should be encrypted with the provided password"}},
      {"receiving", {"", "Show only receiving addresses"}},
      {"change", {"", "Show only change addresses"}},
      {"frozen", {"", "Show only frozen addresses"}},
      {"unused", {"", "Show only unused addresses"}},
      {"funded", {"", "Show only funded addresses"}},
      {"balance", {"-b", "Show the balances of listed addresses"}},
      {"labels", {"-l", "Show the labels of listed addresses"}},
      {"nocheck", {"", "Do not verify aliases"}},
      {"imax", {"", "Maximum number of inputs"}},
      {"ban", {"", "Ban the peer too"}},
      {"valid_only", {"", "Show only valid masternodes"}},
      {"fee", {"-f", "Transaction fee (absolute, in Zuno)"}},
      {"feerate", {"", "Transaction fee rate (in mivs/kB)"}},
      {"from_addr", {"-F", "Source address (must be a wallet address; use sweep to spend from non-wallet address)."}},
      {"from_coins", {"", "Source coins (must be in wallet; use sweep to spend from non-wallet address)."}},
      {"change_addr", {"-c", "Change address. Default is a spare address, or the source address if it's not in the wallet"}},
      {"nbits", {"", "Number of bits of entropy"}},
      {"seed_type", {"", "The type of seed to create, e.g. 'standard'"}},
      {"language", {"-L", "Default language for wordlist"}},
      {"passphrase", {"", "Seed extension"}},
      {"privkey", {"", "Private key. Set to '?' to get a prompt."}},
      {"unsigned", {"-u", "Do not sign transaction"}},
      {"locktime", {"", "Set locktime block number"}},
      {"addtransaction", {"", "Whether transaction is to be used for broadcasting afterwards. Adds transaction to the wallet"}},
      {"memo", {"-m", "Description of the request"}},
      {"expiration", {"", "Time in seconds"}},
      {"force", {"", "Create new address beyond gap limit, if no more addresses are available."}},
      {"pending", {"", "Show only pending requests."}},
      {"expired", {"", "Show only expired requests."}},
      {"paid", {"", "Show only paid requests."}},
      {"show_addresses", {"", "Show input and output addresses"}},
      {"show_fiat", {"", "Show fiat value of transactions"}},
      {"year", {"", "Show history for a given year"}},
      {"fee_method", {"", "Fee estimation method to use"}},
      {"fee_level", {"", "Float between 0.0 and 1.0, representing fee slider position"}},
      {"iknowwhatimdoing", {"", "Acknowledge that I understand the full implications of what I am about to do"}},
  };
  return table;
}

std::string param_help(std::string_view param) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"privkey", "Private key. Type '?' to get a prompt."},
      {"destination", "Zuno address, contact or alias"},
      {"address", "Zuno address"},
      {"txid", "Transaction ID"},
      {"height", "Block height"},
      {"tx", "Serialized transaction (hexadecimal)"},
      {"key", "Variable name"},
      {"pubkey", "Public key"},
      {"message", "Clear text message. Use quotes if it contains spaces."},
      {"encrypted", "Encrypted message"},
      {"amount", "Amount to be sent (in ZUNO). Type '!' to send the maximum available."},
      {"outputs", "list of [\"address\", amount]"},
      {"cpfile", "Checkpoints file"},
      {"peer", "Zuno peer, host:port"},
  };
  auto it = table.find(param);
  return it == table.end() ? "" : it->second;
}

namespace {

json::Value to_integer(const std::string &text) {
  std::string t = text;
  bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
  size_t zeros = t.find_first_not_of('0');
  t = zeros == std::string::npos ? (t.empty() ? t : "0") : t.substr(zeros);  // "007" is 7
  return json::Value::integer_text((negative && t != "0" ? "-" : "") + t);  // throws unless whole digits
}

json::Value to_float(const std::string &text) {
  auto d = Decimal::parse(text);
  if (!d) throw std::invalid_argument("not a number");
  return json::Value(*d);
}

json::Value to_json(const std::string &text) { return json::parse(text); }

json::Value to_decimal(const std::string &text) {
  auto d = Decimal::parse(text);
  if (!d || !d->is_finite()) throw std::invalid_argument("not a decimal");
  return json::Value(*d);
}

json::Value to_amount(const std::string &text) {
  if (text == "!") return json::Value("!");
  return to_decimal(text);
}

json::Value to_bool(const std::string &text) {
  if (text == "false") return json::Value(false);
  if (text == "true") return json::Value(true);
  if (auto literal = parse_literal(text)) return json::Value(literal->truthy());
  return json::Value(!text.empty());
}

// Accepts raw hex, Base43 (as QR codes carry it) and Base64 partial transactions;
// the transaction itself is checked by the command that reads it.
json::Value to_tx_hex(const std::string &text) {
  std::string t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
  if (!t.empty() && is_hex_str(t)) {
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return json::Value(t);
  }
  if (t.rfind("cHNidP", 0) == 0) {
    if (auto raw = base64_decode(t)) return json::Value(bh2u(*raw));
  }
  try {
    Bytes raw = base_decode(t, 43);
    if (!raw.empty()) return json::Value(bh2u(raw));
  } catch (const std::exception &) {
  }
  throw std::invalid_argument("failed to recognize transaction encoding for txt: " + text.substr(0, 30) + "...");
}

}  // namespace

std::function<json::Value(const std::string &)> arg_conversion(std::string_view name) {
  if (name == "num" || name == "nbits" || name == "imax" || name == "year" || name == "locktime") return to_integer;
  if (name == "timeout") return to_float;
  if (name == "tx") return to_tx_hex;
  if (name == "pubkeys" || name == "jsontx" || name == "inputs" || name == "outputs" || name == "fee_level")
    return to_json;
  if (name == "fee") return to_decimal;
  if (name == "amount") return to_amount;
  if (name == "addtransaction" || name == "encrypt_file") return to_bool;
  return {};
}

json::Value satoshis(const json::Value &amount) {
  if (amount.is_null()) return amount;
  if (amount.is_string() && amount.as_string() == "!") return amount;
  Decimal d = amount.is_string() ? Decimal::from_string(amount.as_string()) : amount.as_decimal();
  return json::Value((d * Decimal(COIN)).to_int64());
}

std::string format_coin(int64_t mivs) {
  // The exact quotient mivs / COIN, with no more trailing zeros than the division leaves.
  int32_t exponent = -8;
  while (exponent < 0 && mivs % 10 == 0) {
    mivs /= 10;
    ++exponent;
  }
  return Decimal(mivs, exponent).to_string();
}

}  // namespace halvoren
