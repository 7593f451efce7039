// Commands of the services: the state of the daemon's exchange-rate service, the
// wallet's balance at the current price (both need the daemon, whose service keeps the
// price) and the update check.
#include <boost/asio/awaitable.hpp>

#include "core/shell/command.h"
#include "core/shell/command_helpers.h"
#include "core/shell/commands.h"
#include "core/shell/daemon.h"
#include "core/shell/network_config_adapter.h"
#include "core/shell/shell_services.h"
#include "core/foundations/version.h"
#include "core/network/network.h"
#include "core/wallet/wallet.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace {

using boost::asio::awaitable;

FiatService &fx_of(Commands &c) {
  if (!c.daemon()) refuse_offline();
  FiatService *fx = c.daemon()->fx();
  if (!fx) throw CommandError("This program has no exchange rate service.");
  return *fx;
}

// An exact rate as text; null when unknown.
json::Value rate_json(const Decimal &rate) { return rate.is_finite() ? json::Value(rate.to_string()) : json::Value(); }

awaitable<json::Value> cmd_getexchangerate(Commands &c, CommandArgs &) {
  const FiatService &fx = fx_of(c);
  json::Object info;
  info.set("enabled", fx.is_enabled());
  info.set("exchange", fx.exchange_name());
  info.set("currency", fx.get_currency());
  info.set("rate", fx.is_enabled() ? rate_json(fx.exchange_rate()) : json::Value());
  info.set("history", fx.show_history());
  co_return info;
}

awaitable<json::Value> cmd_getfiatbalance(Commands &c, CommandArgs &args) {
  const FiatService &fx = fx_of(c);
  if (!fx.is_enabled()) throw CommandError("Exchange rates are off: set use_exchange_rate to true.");
  const Decimal rate = fx.exchange_rate();
  if (!rate.is_finite()) throw CommandError("No exchange rate available for " + fx.get_currency() + " yet.");
  const Balance balance = wallet_arg(args).get_balance();
  json::Object out;
  out.set("currency", fx.get_currency());
  out.set("rate", rate_json(rate));
  out.set("confirmed", fx.value_str(balance.confirmed, rate));
  if (balance.unconfirmed) out.set("unconfirmed", fx.value_str(balance.unconfirmed, rate));
  if (balance.unmatured) out.set("unmatured", fx.value_str(balance.unmatured, rate));
  co_return out;
}

// Asks now, through the daemon's proxy when there is a daemon.
awaitable<json::Value> cmd_checkupdates(Commands &c, CommandArgs &) {
  const ShellServices services = shell_services();
  if (!services.latest_version) throw CommandError("This program has no update check.");
  NetworkConfigAdapter config(c.config());
  Network *network = c.daemon() ? c.daemon()->network() : nullptr;
  const std::optional<std::string> latest = co_await services.latest_version(config, network);
  if (!latest) throw CommandError("Sorry, but we were unable to check for updates. Please try again later.");
  json::Object out;
  out.set("current_version", std::string(HALVOREN_VERSION));
  out.set("latest_version", *latest);
  const bool newer = services.is_newer && services.is_newer(*latest);
  out.set("newer", newer);
  if (newer && services.download_page) out.set("download_page", services.download_page(config));
  co_return out;
}

}  // namespace

void register_service_commands(std::map<std::string, Command> &table) {
  auto add = [&](Command c) { table.emplace(c.name, std::move(c)); };
  add(make_command("getexchangerate", "n",
                   "Exchange rate service. Returns whether rates are on, the price service, the currency and the "
                   "current price of one ZUNO in it (exact, or null when unknown).",
                   {}, {}, cmd_getexchangerate));
  add(make_command("getfiatbalance", "wn",
                   "Fiat balance. Returns the wallet's balance valued at the current price, in the configured "
                   "currency's precision.",
                   {}, {{"wallet", nullptr}}, cmd_getfiatbalance));
  add(make_command("checkupdates", "",
                   "Check for updates. Fetches the signed announcement of the latest release and returns its "
                   "version, whether it is newer than this one and, when it is, where to download it.",
                   {}, {}, cmd_checkupdates));
}

}  // namespace halvoren
