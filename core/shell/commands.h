// The object every command runs on: the configuration, and the network and daemon
// when there are any.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "core/shell/command.h"

namespace halvoren {

// A failure of a command, shown to the user as it is.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments of one call. Parameters are looked up by name and, when text, decoded as
// JSON where it parses (fractional numbers stay exact; the typed text is kept), except
// for setconfig, whose arguments stay as typed. Options are looked up as they are, but
// `wallet_path`, `password` and `new_password` come from the record, and `wallet` from
// its "wallet_path"; a missing `wallet_path` is `default_wallet_path()`.
CommandArgs command_args(const Command &cmd, const std::function<json::Value(std::string_view)> &lookup,
                         const json::Object &record, const std::function<std::string()> &default_wallet_path);

class Commands {
 public:
  Commands(SimpleConfig &config, Network *network = nullptr, Daemon *daemon = nullptr,
           std::function<void()> callback = {});

  SimpleConfig &config() { return config_; }
  Network *network() { return network_; }
  Daemon *daemon() { return daemon_; }

  // Runs the call checks (a command that needs a wallet gets one: "wallet not loaded";
  // one that needs the password of a wallet that has one gets it: "Password required"),
  // then the command.
  boost::asio::awaitable<json::Value> call(const Command &command, CommandArgs args);

 private:
  SimpleConfig &config_;
  Network *network_;
  Daemon *daemon_;
  std::function<void()> callback_;
};

}  // namespace halvoren
