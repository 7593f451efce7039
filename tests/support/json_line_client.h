// A client of newline-framed JSON-RPC servers for the tests: plain TCP or TLS pinned to
// a certificate fingerprint, with a time limit on every wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/foundations/json.h"

namespace halvoren::testing {

class JsonLineClient {
 public:
  // Connects to 127.0.0.1:port; throws on failure (for TLS also when the server's
  // certificate has another SHA-256 fingerprint).
  explicit JsonLineClient(uint16_t port, std::optional<std::string> tls_fingerprint = std::nullopt);
  ~JsonLineClient();
  JsonLineClient(const JsonLineClient &) = delete;
  JsonLineClient &operator=(const JsonLineClient &) = delete;

  void send_raw(const std::string &bytes);
  void send(const json::Value &message) { send_raw(json::dump(message, {.compact = true}) + "\n"); }
  // The next line; no value when none came in time. Throws std::runtime_error once the
  // server has closed the connection.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and returns the reply with its id (error replies too); messages that
  // arrive before it are kept for next_message(). Throws on time-out or a closed connection.
  json::Value request(const std::string &method, const json::Array &params = {});
  json::Value result(const std::string &method, const json::Array &params = {});  // throws on an error reply
  // The next message that was not a reply to request(): a notification or a server request.
  std::optional<json::Value> next_message(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server closes the connection within the time (lines before that are dropped).
  bool closed_within(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::deque<json::Value> pending_;
  int64_t next_id_ = 1;
};

}  // namespace halvoren::testing
