// One connection to one index server: certificate choice, the session, the protocol
// version, then four tasks until the first fails: ping, fee estimates, following the
// server's tip into the header chains, and watching the session. There is no
// reconnection inside an Interface; the network makes a new one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/logging.h"
#include "core/network/async_mutex.h"
#include "core/network/async_signal.h"
#include "core/network/blockchain.h"
#include "core/network/fee_estimates.h"
#include "core/network/header_sync.h"
#include "core/network/notification_session.h"
#include "core/network/server_addr.h"
#include "core/network/server_certificates.h"
#include "core/network/server_requests.h"
#include "core/network/socks.h"

namespace halvoren {

class Interface;

// What an Interface needs from the network that owns it.
class InterfaceHost {
 public:
  virtual ~InterfaceHost() = default;
  virtual ChainRegistry &registry() = 0;
  virtual ServerCertificates &certificates() = 0;
  virtual std::optional<SocksProxy> proxy() const = 0;
  // Serialises header processing of every session (and the verifier's reads).
  virtual AsyncMutex &header_lock() = 0;
  virtual bool is_main_server(const Interface &iface) const = 0;
  // Whether the server's address bucket leaves room for it.
  virtual bool accepts_bucket(const Interface &iface) = 0;
  virtual std::chrono::milliseconds generic_timeout() const = 0;
  virtual std::chrono::milliseconds urgent_timeout() const = 0;
  // After every tip the session processed; after every round of fee estimates; once
  // the session has ended.
  virtual void on_tip_processed(Interface &iface) = 0;
  virtual void on_fee_estimates(Interface &iface) = 0;
  virtual void on_connection_down(Interface &iface) = 0;
};

// The periods of an Interface's tasks (shortened in tests).
struct InterfaceTimers {
  std::chrono::milliseconds ping = std::chrono::seconds(300);
  std::chrono::milliseconds fee_estimates = std::chrono::seconds(60);
  std::chrono::milliseconds monitor = std::chrono::seconds(1);
};


class Interface : public std::enable_shared_from_this<Interface> {
 public:
  Interface(InterfaceHost &host, ServerAddr server, InterfaceTimers timers = {});
  ~Interface();
  Interface(const Interface &) = delete;
  Interface &operator=(const Interface &) = delete;

  // The whole life of the connection; returns once it has ended (never throws but for
  // cancellation).
  boost::asio::awaitable<void> run();
  // True once the session is up and the first tip is placed; false when the connection
  // ended first or the time ran out.
  boost::asio::awaitable<bool> wait_ready(std::chrono::milliseconds timeout);
  // Returns once the connection has ended.
  boost::asio::awaitable<void> wait_closed();
  bool ready() const { return ready_; }
  bool disconnected() const { return disconnected_; }
  // Asked to close, or already closed.
  bool closing() const { return close_reason_.has_value() || disconnected_; }
  // Ends the connection, also one still being set up; run() then returns.
  void close(const std::string &reason = "closed");
  // Fetches the chunk of headers at `height` into the chains, under the header lock.
  // Throws GracefulDisconnect before the session is ready.
  boost::asio::awaitable<std::optional<std::pair<bool, int>>> request_chunk(int height, std::optional<int> tip,
                                                                           bool can_return_early = false);

  const ServerAddr &server() const { return server_; }
  int tip() const { return tip_; }
  const std::optional<BlockHeader> &tip_header() const { return tip_header_; }
  std::shared_ptr<Blockchain> blockchain() const { return sync_ ? sync_->blockchain() : nullptr; }
  const std::map<int, int64_t> &fee_estimates_eta() const { return fee_estimates_eta_; }
  // "" for a loopback or unknown address, "onion" for an onion host, else the /16
  // (IPv4) or /48 (IPv6) network.
  std::string bucket_based_on_ipaddress() const;
  // The requests of the open session; null while not connected.
  ServerRequests *requests() { return requests_.get(); }
  std::shared_ptr<NotificationSession> session() const { return session_; }
  static std::string client_name();

 private:
  class SessionHeaders;
  boost::asio::awaitable<void> open_and_serve();
  boost::asio::awaitable<void> ping_loop();
  boost::asio::awaitable<void> fee_loop();
  boost::asio::awaitable<void> fetch_blocks();
  boost::asio::awaitable<void> monitor();
  boost::asio::awaitable<void> until_closed();
  AsyncSignal &changes(const boost::asio::any_io_executor &executor);
  void ended();

  InterfaceHost &host_;
  ServerAddr server_;
  InterfaceTimers timers_;
  Logger logger_;
  std::shared_ptr<NotificationSession> session_;
  std::unique_ptr<ServerRequests> requests_;
  std::unique_ptr<SessionHeaders> headers_;
  std::unique_ptr<HeaderSync> sync_;
  std::optional<BlockHeader> tip_header_;
  int tip_ = 0;
  std::map<int, int64_t> fee_estimates_eta_;
  bool ready_ = false;
  bool disconnected_ = false;
  std::optional<std::string> close_reason_;
  // Pulsed when the session becomes ready, ends or is asked to close.
  std::unique_ptr<AsyncSignal> changes_;
  mutable std::optional<std::string> bucket_;
};

}  // namespace halvoren
