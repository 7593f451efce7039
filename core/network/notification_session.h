// One JSON-RPC 2.0 session with an index server: one message per line over TCP or TLS,
// optionally through a SOCKS proxy; requests with time limits, and subscriptions whose
// notifications go to queues (the last value of each is cached, so that a second
// subscriber gets it at once). Everything runs on the event loop that opened it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/network/async_queue.h"
#include "core/network/network_errors.h"
#include "core/network/socks.h"

namespace halvoren {

// Largest message accepted from a server unless configured otherwise.
inline constexpr size_t MAX_INCOMING_MSG_SIZE = 1000000;

// The server answered a request with a JSON-RPC error. Its message is the server's word:
// kept for logs and for code that recognises it, never shown to a user as it is.
class RPCError : public NetworkException {
 public:
  RPCError(int64_t code, json::Value message);
  int64_t code() const { return code_; }
  const json::Value &server_message() const { return message_; }
  // The message when the server sent a text, else "".
  std::string message_text() const;

 private:
  int64_t code_;
  json::Value message_;
};

struct SessionOptions {
  // TLS when set. The context decides what is trusted; `verify_host` then also makes the
  // certificate name the host (a host name or an IP address literal).
  std::shared_ptr<boost::asio::ssl::context> tls;
  bool verify_host = false;
  std::optional<SocksProxy> proxy;
  size_t max_incoming_message = MAX_INCOMING_MSG_SIZE;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds default_timeout = std::chrono::seconds(30);
  Logger logger;
  bool debug = false;  // log every message
};

class NotificationSession : public std::enable_shared_from_this<NotificationSession> {
 public:
  // Parameters followed by the value, as subscribers receive them.
  using Queue = AsyncQueue<json::Array>;

  // Connects (through the proxy when one is set) and, for TLS, completes the handshake.
  // Throws ConnectError (connection, proxy, name lookup, time-out), or
  // boost::system::system_error from the TLS handshake (its category tells a failed
  // certificate check from other faults).
  static boost::asio::awaitable<std::shared_ptr<NotificationSession>> open(const std::string &host, uint16_t port,
                                                                           SessionOptions options);
  ~NotificationSession();
  NotificationSession(const NotificationSession &) = delete;
  NotificationSession &operator=(const NotificationSession &) = delete;

  // Sends a request and waits for its reply, at most `timeout` (the default timeout when
  // none). Throws RequestTimedOut, RPCError for an error reply, GracefulDisconnect when
  // the session ends first.
  boost::asio::awaitable<json::Value> send_request(const std::string &method, const json::Array &params = {},
                                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Puts the parameters followed by the current value on `queue` (the cached one, or the
  // reply to the request), then every notification of the same method and parameters.
  boost::asio::awaitable<void> subscribe(const std::string &method, const json::Array &params,
                                         std::shared_ptr<Queue> queue);
  // The queue receives nothing more.
  void unsubscribe(const std::shared_ptr<Queue> &queue);
  void set_default_timeout(std::chrono::milliseconds timeout) { default_timeout_ = timeout; }
  std::chrono::milliseconds default_timeout() const { return default_timeout_; }

  // Ends the session: pending requests fail, queues close. Idempotent.
  void close(const std::string &reason = "session closed");
  bool is_closing() const { return closing_; }
  const std::string &close_reason() const { return close_reason_; }
  // Returns once the session has ended.
  boost::asio::awaitable<void> wait_closed();

  // The server's certificate in DER form (TLS only), and the remote IP address of the
  // connection (the proxy's when there is one).
  std::optional<Bytes> peer_certificate_der() const;
  std::optional<std::string> remote_ip() const;

 private:
  struct Transport;
  struct Pending;
  NotificationSession(std::unique_ptr<Transport> transport, SessionOptions options);

  void start();
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void send_line(std::string line);
  void handle_message(json::Value message);
  void deliver(const std::string &key, const json::Array &params);

  std::unique_ptr<Transport> transport_;
  SessionOptions options_;
  std::chrono::milliseconds default_timeout_;
  int64_t next_id_ = 1;
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, std::vector<std::shared_ptr<Queue>>> subscriptions_;
  std::map<std::string, json::Value> cache_;
  std::vector<std::string> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool reader_done_ = false;
  std::string close_reason_;
  std::shared_ptr<AsyncQueue<bool>> closed_signal_;
};

}  // namespace halvoren
