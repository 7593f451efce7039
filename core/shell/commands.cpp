#include "core/shell/commands.h"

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

}  // namespace halvoren
