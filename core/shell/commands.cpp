#include "core/shell/commands.h"

#include "core/shell/console.h"

#include "core/wallet/wallet.h"

namespace halvoren {

Commands::Commands(SimpleConfig &config, Network *network, Daemon *daemon, std::function<void()> callback)
    : config_(config), network_(network), daemon_(daemon), callback_(std::move(callback)) {}

boost::asio::awaitable<json::Value> Commands::call(const Command &command, CommandArgs args) {
  if (command.needs_wallet(args.values) && !args.wallet) throw CommandError("wallet not loaded");
  if (command.needs_password(args.values) && args.wallet && args.wallet->has_password() && !args.text("password"))
    throw CommandError("Password required");
  json::Value result = co_await command.fn(*this, args);
  co_return result;
}

CommandArgs command_args(const Command &cmd, const std::function<json::Value(std::string_view)> &lookup,
                         const json::Object &record, const std::function<std::string()> &default_wallet_path) {
  CommandArgs args;
  for (const auto &param : cmd.params) {
    json::Value v = lookup(param);
    if (cmd.name != "setconfig" && v.is_string()) {
      json::Value decoded = json_decode(v.as_string());
      if (!decoded.is_string()) args.typed.set(param, v);
      v = std::move(decoded);
    }
    args.values.set(param, std::move(v));
  }
  for (const auto &option : cmd.options) {
    if (option == "wallet_path" || option == "wallet" || option == "password" || option == "new_password") {
      const json::Value *v = record.find(option == "wallet" ? "wallet_path" : option);
      if (v) args.values.set(option, *v);
      else if (option == "wallet_path") args.values.set(option, default_wallet_path());
      continue;
    }
    args.values.set(option, lookup(option));
  }
  return args;
}

}  // namespace halvoren
