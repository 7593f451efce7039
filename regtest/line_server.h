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
  // Sends what is queued, then closes (TLS: with a close_notify); a client that does not
  // take the queued lines within 10 s is cut off. Idempotent.
  virtual void close() = 0;
  virtual bool is_open() const = 0;
  virtual uint64_t id() const = 0;  // unique within the process
  virtual bool is_tls() const = 0;
};

struct LineHandlers {
  std::function<void(const std::shared_ptr<LineSession> &)> on_open;
  // One complete line, without its line break (a trailing "\r" is dropped too).
  // Not called once the session is closing (close(), a line over `max_line`, the client's
  // end of stream), so lines after the offending one are never seen.
  std::function<void(const std::shared_ptr<LineSession> &, std::string line)> on_line;
  // Exactly once for each session that got on_open, when the connection is gone; no
  // callback for that session follows. Never from inside send_line or close; from inside
  // stop() for the sessions it ends. A client that fails the TLS handshake never opens.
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
  // Stops accepting and closes every session at once (queued lines are dropped); on_close
  // runs for each before it returns. The port is free afterwards; listen() may be called
  // again.
  void stop();
  // Connected clients, those still in the TLS handshake included.
  size_t session_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren::regtest
