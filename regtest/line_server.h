// A server of newline-framed messages over TCP or TLS: the transport of the index
// protocol and of the control interface. Every session and callback lives on one
// io_context; nothing here is thread-safe on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace halvoren::regtest {

// One connected client.
class LineSession {
 public:
  virtual ~LineSession() = default;
  // Queues `line` (a newline is appended) after everything queued before it. Ignored
  // once the session is closing.
  virtual void send_line(std::string line) = 0;
  // Sends what is queued, then closes. Idempotent.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual uint64_t id() const = 0;  // unique within the process
  virtual bool is_tls() const = 0;
};

struct LineHandlers {
  std::function<void(const std::shared_ptr<LineSession> &)> on_open;
  // One complete line, without its line break (a trailing "\r" is dropped too).
  std::function<void(const std::shared_ptr<LineSession> &, std::string line)> on_line;
  std::function<void(const std::shared_ptr<LineSession> &)> on_close;
};

class LineServer {
 public:
  // `tls` null: plain TCP. A client whose line grows past `max_line` bytes without a line
  // break is disconnected; so is one that does not finish a TLS handshake in 10 s.
  LineServer(boost::asio::io_context &io, LineHandlers handlers, size_t max_line,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~LineServer();
  LineServer(const LineServer &) = delete;
  LineServer &operator=(const LineServer &) = delete;

  // Binds and starts accepting; port 0 takes any free port. Returns the bound port.
  // Throws boost::system::system_error when the address cannot be bound.
  uint16_t listen(const std::string &host, uint16_t port);
  uint16_t port() const;
  // The TLS context for connections accepted from now on (a new certificate).
  void set_tls_context(std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops accepting and closes every session; on_close runs for each.
  void stop();
  size_t session_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren::regtest
