#include "core/shell/commands.h"

namespace halvoren {

Commands::Commands(SimpleConfig &config, Network *network, Daemon *daemon, std::function<void()> callback)
    : config_(config), network_(network), daemon_(daemon), callback_(std::move(callback)) {}

boost::asio::awaitable<json::Value> Commands::call(const Command &command, CommandArgs args) {
  if (command.needs_wallet(args.values) && !args.wallet) throw CommandError("wallet not loaded");
  json::Value result = co_await command.fn(*this, args);
  co_return result;
}

}  // namespace halvoren
