// The daemon's JSON-RPC server: HTTP/1.1 on a local address, JSON-RPC 2.0 requests by
// POST on "/" only, HTTP basic authentication checked for every request. Runs on the
// event loop; a failing method never stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/foundations/json.h"
#include "core/foundations/logging.h"

namespace halvoren {

struct CommandsServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // Larger requests are answered 413 (body) or 431 (header) and the connection closed.
  size_t max_body = 16 * 1024 * 1024;
  size_t max_header = 16 * 1024;
  // A client that sends nothing for this long is dropped.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Wait after a wrong user name or password; the next attempt waits behind it.
  std::chrono::milliseconds auth_penalty = std::chrono::milliseconds(50);
};

// One method: its parameters as sent ("params": a list, an object, or null when absent).
// A failure's text becomes the JSON-RPC error's message.
using RpcMethod = std::function<boost::asio::awaitable<json::Value>(json::Value params)>;

// (user, password); asked for each request, so that new credentials apply at once.
using RpcCredentials = std::function<std::pair<std::string, std::string>()>;

class CommandsServer {
 public:
  CommandsServer(boost::asio::any_io_executor executor, CommandsServerOptions options, RpcCredentials credentials);
  ~CommandsServer();
  CommandsServer(const CommandsServer &) = delete;
  CommandsServer &operator=(const CommandsServer &) = delete;

  // Before run(); a method registered twice keeps the last one.
  void register_method(const std::string &name, RpcMethod method);
  // Binds the listening socket. Throws boost::system::system_error when it cannot.
  boost::asio::ip::tcp::endpoint listen();
  // Accepts and serves connections until cancelled or stop().
  boost::asio::awaitable<void> run();
  // Closes the listener and every connection.
  void stop();

  struct Impl;  // the state the connections share; defined in the .cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren
