// Commands on the wallet's payment requests and invoices; the wallet keeps and checks
// them, the commands read arguments and show the results.
#include <boost/asio/awaitable.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/quoted.h"
#include "core/shell/command.h"
#include "core/shell/command_contacts.h"
#include "core/shell/worker_pool.h"
#include "core/wallet/payment_request.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

// The key is passed to the wallet as given. No match ends with "Request not found" rather than a
// null result.
awaitable<json::Value> cmd_getrequest(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::optional<json::Value> request = wallet.get_formatted_request(text_arg(args, "key"));
  if (!request) throw CommandError("Request not found");
  co_return *request;
}

awaitable<json::Value> cmd_list_requests(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  std::optional<int> wanted;
  // The flags are checked in this order, and only the first one set counts: --expired --paid lists
  // only expired requests. With no flag, wanted stays empty and every request is listed.
  if (flag_arg(args, "pending")) wanted = PR_UNPAID;
  else if (flag_arg(args, "expired")) wanted = PR_EXPIRED;
  else if (flag_arg(args, "paid")) wanted = PR_PAID;
  json::Array out;
  for (const json::Value &request : wallet.get_sorted_requests()) {
    json::Value exported = wallet.export_request(request);
    // The status is read from the exported form, so every request is exported, even those the
    // filter then drops.
    if (!wanted || exported.at("status").as_int() == *wanted) out.push_back(std::move(exported));
  }
  co_return json::Value(std::move(out));
}

awaitable<json::Value> cmd_add_request(Commands &, CommandArgs &args) {
  Abstract_Wallet &wallet = wallet_arg(args);
  const json::Value *amount_arg = args.get("amount");
  // An absent amount is passed to satoshis as an empty json::Value. The result must be a
  // non-negative integer, so 0 is accepted, while a negative or non-integer result is refused with
  // the raw argument's repr.
  json::Value amount = satoshis(amount_arg ? *amount_arg : json::Value());
  if (!amount.is_int() || amount.as_int() < 0) throw CommandError("Invalid amount: " + repr(amount_arg));
  std::optional<int64_t> expiration = int_arg(args, "expiration");
  // An absent expiration stays empty and is passed on as such; the registered default is 3600.
  if (expiration && *expiration < 0) throw CommandError("expiration must not be negative");
  std::optional<std::string> address = wallet.get_unused_address();
  if (!address) {
    // Without --force, a wallet with no unused address answers false instead of an error and makes
    // no request. With --force, a new address is created for it.
    if (!flag_arg(args, "force")) co_return json::Value(false);
    address = wallet.create_new_address(false);
  }
  json::Value request = wallet.make_payment_request(*address, amount.as_int(), text_arg(args, "memo"), expiration);
  try {
    wallet.add_payment_request(request);
  } catch (const HalvorenError &e) {
    throw CommandError(e.what());
  }
  co_return wallet.export_request(request);
}

// Signs the stored request with the key of the configured alias's address; the request
// keeps the alias ("name"), the signature ("sig", hex) and the signed request ("bip70").
awaitable<json::Value> cmd_signrequest(Commands &c, CommandArgs &args) {
  const json::Value alias_setting = c.config().get("alias");
  if (!alias_setting.truthy()) throw CommandError("No alias in your configuration");
  // A non-string alias setting is used as its JSON text; the number 7, for example, becomes "7".
  const std::string alias = alias_setting.is_string() ? alias_setting.as_string() : json::dump(alias_setting);
  Abstract_Wallet &wallet = wallet_arg(args);
  std::optional<json::Value> request = wallet.get_request(text_arg(args, "address"));
  if (!request) throw CommandError("Request not found");
  std::shared_ptr<AliasResolver> resolver = alias_resolver(c);
  // Without a resolver there is no lookup, so the command stops before any key is used.
  if (!resolver) throw CommandError("Signing with an alias looks the alias up: run this command through the daemon");
  // The lambda holds copies of the resolver pointer and the alias, so the job stays valid while
  // this coroutine is suspended waiting on it.
  std::function<std::optional<ResolvedAlias>()> lookup = [resolver, alias] { return resolver->resolve_alias(alias); };
  const std::optional<ResolvedAlias> resolved = co_await on_worker<std::optional<ResolvedAlias>>(std::move(lookup));
  if (!resolved) throw CommandError("Invalid Zuno address or alias: " + halvoren::quoted(alias));
  // The checks run in order: the alias must resolve, its lookup must be validated, and its address
  // must belong to this wallet, whose key for it does the signing.
  if (!resolved->validated) throw CommandError("cannot verify alias: " + halvoren::quoted(alias));
  if (!wallet.is_mine(resolved->address))
    throw CommandError("The alias's address " + resolved->address + " is not in this wallet");

  const std::optional<std::string> password = password_arg(args);
  Bytes signed_request;
  try {
    signed_request = sign_request_with_alias(make_unsigned_request(*request), alias, [&](const Bytes &message) {
      // The callback views the bytes to sign as characters without copying them, and signs them
      // with the alias's address and the given password.
      return wallet.sign_message_bytes(resolved->address,
                                       std::string_view(reinterpret_cast<const char *>(message.data()), message.size()),
                                       password);
    });
  } catch (const HalvorenError &e) {
    throw CommandError(e.what());
  }
  const ParsedPaymentRequest parsed = parse_payment_request(signed_request);
  request->as_object().set("name", alias);
  // A signed request without a signature field stores an empty hex string as "sig".
  request->as_object().set("sig", bh2u(parsed.signature.value_or(Bytes{})));
  request->as_object().set("bip70", bh2u(signed_request));
  // The request is stored again with the three new fields before it is exported.
  wallet.add_payment_request(*request);
  co_return wallet.export_request(*request);
}

awaitable<json::Value> cmd_rmrequest(Commands &, CommandArgs &args) {
  // Whatever delete_request answers becomes the command's result as is, with no check here.
  co_return json::Value(wallet_arg(args).delete_request(text_arg(args, "address")));
}

awaitable<json::Value> cmd_clear_requests(Commands &, CommandArgs &args) {
  wallet_arg(args).clear_requests();
  co_return json::Value(true);
}

awaitable<json::Value> cmd_clear_invoices(Commands &, CommandArgs &args) {
  wallet_arg(args).clear_invoices();
  co_return json::Value(true);
}

}  // namespace

void register_request_commands(std::map<std::string, Command> &table) {
  // emplace leaves a name already in the table with its earlier command.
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
