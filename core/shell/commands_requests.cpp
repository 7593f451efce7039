// Commands on the wallet's payment requests ("payment_requests" in the wallet document,
// keyed by address) and invoices.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/foundations/units.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

enum RequestStatus { PR_UNPAID = 0, PR_EXPIRED = 1, PR_UNKNOWN = 2, PR_PAID = 3 };

const char *status_text(int status) {
  switch (status) {
    case PR_UNPAID: return "Unpaid";
    case PR_EXPIRED: return "Expired";
    case PR_PAID: return "Paid";
    default: return "Unknown";
  }
}

int64_t int_field(const json::Value &record, std::string_view key) {
  const json::Value *v = record.find(key);
  return v && v->is_int() ? v->as_int() : 0;
}

std::string text_field(const json::Value &record, std::string_view key) {
  const json::Value *v = record.find(key);
  return v && v->is_string() ? v->as_string() : "";
}

// The request's address: the address of its first output.
std::string request_address(const json::Value &request) {
  const json::Value *outputs = request.find("outputs");
  if (!outputs || !outputs->is_array() || outputs->size() == 0) return "";
  const json::Value &first = outputs->at(size_t{0});
  return first.is_array() && first.size() == 3 && first.at(size_t{1}).is_string() ? first.at(size_t{1}).as_string() : "";
}

// Paid once the coins the address received since the request (most confirmed first)
// reach the amount; then the confirmations of the last coin needed.
std::pair<bool, int64_t> paid_and_confirmations(const Abstract_Wallet &wallet, const json::Value &request) {
  int64_t amount = int_field(request, "amount_sat");
  int64_t since = int_field(request, "height");
  std::vector<std::pair<int64_t, int64_t>> coins;  // (confirmations, value)
  for (const auto &[outpoint, coin] : wallet.get_addr_io(request_address(request)).received) {
    if (coin.height > 0 && coin.height < since) continue;
    std::string txid = outpoint.substr(0, outpoint.find(':'));
    coins.emplace_back(wallet.get_tx_height(txid).conf, coin.value);
  }
  std::sort(coins.rbegin(), coins.rend());
  int64_t sum = 0;
  for (const auto &[conf, value] : coins) {
    sum += value;
    if (sum >= amount) return {true, conf};
  }
  return {false, 0};
}

// Letters, digits and "-_.~/" stay; everything else is percent-encoded.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.~/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string request_uri(const Abstract_Wallet &wallet, const json::Value &request) {
  std::string address = request_address(request);
  std::vector<std::string> parts;
  if (int64_t amount = int_field(request, "amount_sat")) parts.push_back("amount=" + format_satoshis_plain(amount));
  if (std::string label = wallet.get_label(address); !label.empty()) parts.push_back("message=" + percent_encoded(label));
  if (int64_t time = int_field(request, "time")) parts.push_back("time=" + std::to_string(time));
  if (int64_t exp = int_field(request, "exp")) parts.push_back("exp=" + std::to_string(exp));
  std::string uri = "zuno:" + address;
  for (size_t i = 0; i < parts.size(); ++i) uri += (i == 0 ? "?" : "&") + parts[i];
  return uri;
}

json::Value export_request(const Abstract_Wallet &wallet, const json::Value &request) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t amount = int_field(request, "amount_sat");
  int64_t time = int_field(request, "time");
  int64_t exp = int_field(request, "exp");
  auto [paid, conf] = amount ? paid_and_confirmations(wallet, request) : std::pair<bool, int64_t>{false, 0};
  int status = paid ? PR_PAID : (exp && time + exp < now ? PR_EXPIRED : PR_UNPAID);
  json::Object out;
  out.set("amount_BTC", format_coin(amount));
  out.set("message", text_field(request, "message"));
  out.set("timestamp", time);
  out.set("expiration", exp);
  out.set("status", status);
  out.set("status_str", status_text(status));
  out.set("amount_sat", amount);
  out.set("address", request_address(request));
  out.set("URI", request_uri(wallet, request));
  if (paid) out.set("confirmations", conf);
  return json::Value(std::move(out));
}

std::vector<json::Value> sorted_requests(Abstract_Wallet &wallet) {
  std::vector<json::Value> requests;
  json::Value stored = wallet.db().get("payment_requests", json::Object{});
  if (stored.is_object())
    for (const auto &[key, request] : stored.as_object()) requests.push_back(request);
  std::stable_sort(requests.begin(), requests.end(), [](const json::Value &a, const json::Value &b) {
    return int_field(a, "time") < int_field(b, "time");
  });
  return requests;
}

awaitable<json::Value> cmd_getrequest(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  json::Value request = wallet.db().get_dict("payment_requests")->get(text_arg(args, "key"), json::Value());
  if (request.is_null()) throw CommandError("Request not found");
  co_return export_request(wallet, request);
}

awaitable<json::Value> cmd_list_requests(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::optional<int> wanted;
  if (flag_arg(args, "pending")) wanted = PR_UNPAID;
  else if (flag_arg(args, "expired")) wanted = PR_EXPIRED;
  else if (flag_arg(args, "paid")) wanted = PR_PAID;
  json::Array out;
  for (const json::Value &request : sorted_requests(wallet)) {
    json::Value exported = export_request(wallet, request);
    if (!wanted || exported.at("status").as_int() == *wanted) out.push_back(std::move(exported));
  }
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_add_request(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  const json::Value *amount_arg = args.get("amount");
  json::Value amount = satoshis(amount_arg ? *amount_arg : json::Value());
  if (!amount.is_int() || amount.as_int() < 0) throw CommandError("Invalid amount: " + repr(amount_arg));
  std::optional<int64_t> expiration = int_arg(args, "expiration");
  if (expiration && *expiration < 0) throw CommandError("expiration must not be negative");
  std::optional<std::string> address = wallet.get_unused_address();
  if (!address) {
    if (!flag_arg(args, "force")) co_return json::Value(false);
    address = wallet.create_new_address(false);
  }
  if (!is_address(*address)) throw CommandError("Invalid Zuno address.");
  if (!wallet.is_mine(*address)) throw CommandError("Address not in wallet.");
  if (wallet.db().get_fuzo_addresses().count(*address)) throw CommandError("Address is reserved for Fuzo use.");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string memo = text_arg(args, "memo");
  json::Object request;
  request.set("type", 0);
  request.set("message", memo);
  request.set("amount_sat", amount.as_int());
  request.set("exp", expiration.value_or(0));
  request.set("time", now);
  request.set("id", bh2u(sha256d(*address + std::to_string(now))).substr(0, 10));
  request.set("outputs", json::Array{json::Array{0, *address, amount.as_int()}});
  request.set("height", static_cast<int64_t>(wallet.get_local_height()));
  wallet.db().get_dict("payment_requests")->set(*address, json::Value(request));
  wallet.set_label(*address, memo);
  wallet.save_db();
  co_return export_request(wallet, json::Value(std::move(request)));
}

awaitable<json::Value> cmd_signrequest(Commands &c, CommandArgs &args) {
  json::Value alias = c.config().get("alias");
  if (!alias.truthy()) throw CommandError("No alias in your configuration");
  (void)wallet_arg(args);
  throw CommandError("Signing requests with an alias needs the alias lookup, which needs the network.");
  co_return json::Value();
}

awaitable<json::Value> cmd_rmrequest(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  bool removed = wallet.db().get_dict("payment_requests")->erase(text_arg(args, "address"));
  if (removed) wallet.save_db();
  co_return json::Value(removed);
}

awaitable<json::Value> clear_maps(CommandArgs &args, std::initializer_list<const char *> names) {
  Abstract_Wallet &wallet = wallet_arg(args);
  for (const char *name : names) wallet.db().get_dict(name)->clear();
  wallet.save_db();
  co_return json::Value(true);
}
awaitable<json::Value> cmd_clear_requests(Commands &, CommandArgs &args) { return clear_maps(args, {"payment_requests"}); }
awaitable<json::Value> cmd_clear_invoices(Commands &, CommandArgs &args) {
  return clear_maps(args, {"invoices", "invoices_ext"});
}

}  // namespace

void register_request_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  const std::vector<std::pair<std::string, json::Value>> wallet_only = {{"wallet", nullptr}};
  add(make_command("getrequest", "w", "Return a payment request.", {"key"}, wallet_only, cmd_getrequest));
  add(make_command("list_requests", "w", "List the payment requests you made. Filter by status with the flags.", {},
                   {{"pending", false}, {"expired", false}, {"paid", false}, {"wallet", nullptr}}, cmd_list_requests));
  add(make_command("add_request", "w",
                   "Create a payment request, using the first unused address of the wallet. The address is labelled "
                   "with the memo.",
                   {"amount"}, {{"memo", ""}, {"expiration", 3600}, {"force", false}, {"wallet", nullptr}},
                   cmd_add_request));
  add(make_command("signrequest", "wp", "Sign payment request with an OpenAlias.", {"address"},
                   {{"password", nullptr}, {"wallet", nullptr}}, cmd_signrequest));
  add(make_command("rmrequest", "w", "Remove a payment request.", {"address"}, wallet_only, cmd_rmrequest));
  add(make_command("clear_requests", "w", "Remove all payment requests.", {}, wallet_only, cmd_clear_requests));
  add(make_command("clear_invoices", "w", "Remove all invoices.", {}, wallet_only, cmd_clear_invoices));
}

}  // namespace halvoren
