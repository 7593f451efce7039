// The pay server: publishes the payment requests of the daemon's first loaded wallet
// over HTTP or HTTPS. Routes: GET /api/get_invoice?KEY (the request as JSON), GET
// /bip70/KEY.bip70 (the request as a BIP 70 payment request, signed with the TLS key and
// certificate chain when the server has them), GET /api/get_status?KEY (a WebSocket that
// says "waiting" each second until the request is "paid", or "expired" / "unknown
// invoice"), and static pages under the root path from the program's web-page folder.
// Runs on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace halvoren {

class Abstract_Wallet;

struct PayServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Both set: HTTPS with this certificate chain (PEM) and key, which also sign the
  // BIP 70 requests (the "ssl_certfile" and "ssl_keyfile" settings).
  std::optional<std::filesystem::path> certificate_chain_file{};
  std::optional<std::filesystem::path> private_key_file{};
  std::string root = "/r";              // where the static pages appear
  std::filesystem::path web_dir{};      // the folder they come from
  size_t max_file = 16 * 1024 * 1024;   // larger files are not served
  std::chrono::milliseconds status_period = std::chrono::seconds(1);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// The wallet whose requests are served (the first loaded one), or none.
using PayServerWallet = std::function<std::shared_ptr<Abstract_Wallet>()>;

class PayServer {
 public:
  // Throws std::runtime_error when the TLS files cannot be read.
  PayServer(boost::asio::any_io_executor executor, PayServerOptions options, PayServerWallet wallet);
  ~PayServer();
  PayServer(const PayServer &) = delete;
  PayServer &operator=(const PayServer &) = delete;

  // Binds the listening socket. Throws boost::system::system_error when it cannot.
  boost::asio::ip::tcp::endpoint listen();
  boost::asio::awaitable<void> run();
  void stop();
  // A request's status changed (the wallet's "request_status" event). On the loop.
  void on_request_status(const std::string &key, int status);

  struct Impl;  // defined in the .cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// The parts of a static page's URL path below the root that name a file inside
// `web_dir`: no value for "..", absolute or empty parts, or a file (after following
// links) outside the folder or not a regular file.
std::optional<std::filesystem::path> static_file_for(const std::filesystem::path &web_dir, std::string_view relative);

}  // namespace halvoren
