/*
 * Makes one JSON-RPC call per connection to a running network's control port. call opens a fresh
 * TCP connection, sends an auth request carrying the token, then the requested method. Each
 * message goes as one compact JSON line, and one newline-terminated reply is read for each.
 * exchange turns an error member into RpcError and hands back the result member. from_state_file
 * takes the port and token from the state file that write_state_file writes atomically with mode
 * 0600. Socket failures surface as HalvorenError.
 */
#include "regtest/control_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/atomic_file.h"
#include "core/foundations/errors.h"
#include "regtest/index_server.h"

namespace halvoren::regtest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Maximum size of the reply buffer. A reply line longer than this makes read_until fail with a
// system_error, which call reports as a failed control port.
constexpr size_t kMaxReply = 256 * 1024 * 1024;

// The buffer is shared across exchanges because read_until may read past the newline. consume(n)
// removes only the first line, so any bytes after it stay for the next exchange.
json::Value exchange(tcp::socket &socket, asio::streambuf &buffer, const json::Value &request) {
  const std::string line = json::dump(request, {.compact = true}) + "\n";
  asio::write(socket, asio::buffer(line));
  const size_t n = asio::read_until(socket, buffer, '\n');
  std::string reply(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
  buffer.consume(n);
  std::optional<json::Value> v = json::try_parse(reply);
  // Anything that is not a JSON object, including unparsable text, is refused outright rather than
  // treated as an empty result.
  if (!v || !v->is_object()) throw HalvorenError("the network sent something that is not a reply");
  if (const json::Value *err = v->find("error")) {
    const json::Value *code = err->find("code");
    const json::Value *message = err->find("message");
    // A missing or non-integer code falls back to RPC_BAD_REQUEST, and a missing or non-text
    // message to "error".
    throw RpcError(code && code->is_int() ? static_cast<int>(code->as_int()) : RPC_BAD_REQUEST,
                   message && message->is_string() ? message->as_string() : "error");
  }
  const json::Value *result = v->find("result");
  // A reply without a result member yields a default json::Value instead of failing.
  return result ? *result : json::Value();
}

}  // namespace

void write_state_file(const std::filesystem::path &file, const json::Value &state) {
  // Pretty-printed with four-space indent and a trailing newline, owner-only (0600), because it
  // carries the control token.
  write_file_atomically(file, json::dump(state, {.indent = 4}) + "\n", 0600);
}

ControlClient::ControlClient(std::string host, uint16_t port, std::string token)
    : host_(std::move(host)), port_(port), token_(std::move(token)) {}

ControlClient ControlClient::from_state_file(const std::filesystem::path &file) {
  std::optional<json::Value> state;
  try {
    // Any read failure, including a file over 1 MiB, reads as a network that is not running.
    // Unparsable text gives no value and is reported below.
    state = json::try_parse(read_file(file, 1 << 20));
  } catch (const std::exception &) {
    throw HalvorenError("no state file at " + file.string() + "; is the network running?");
  }
  const json::Value *port = state ? state->find("control_port") : nullptr;
  const json::Value *token = state ? state->find("control_token") : nullptr;
  // The port must be an integer in 1..65535 and the token a string; otherwise the file is useless
  // for connecting.
  if (!port || !port->is_int() || port->as_int() <= 0 || port->as_int() > 65535 || !token || !token->is_string())
    throw HalvorenError(file.string() + " names no control port");
  // The state file names no host, so the client always connects to the loopback address.
  return ControlClient("127.0.0.1", static_cast<uint16_t>(port->as_int()), token->as_string());
}

json::Value ControlClient::call(const std::string &method, const json::Array &params) const {
  // Nothing persists between calls: each call gets its own io_context and socket, closed when they
  // go out of scope.
  asio::io_context io;
  tcp::socket socket(io);
  try {
    socket.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
  } catch (const boost::system::system_error &e) {
    throw HalvorenError("cannot reach the network's control port " + std::to_string(port_) + ": " + e.code().message());
  }
  asio::streambuf buffer(kMaxReply);
  try {
    // The auth result is discarded, but an auth error reply throws RpcError here, so the real
    // request is never sent unauthenticated.
    exchange(socket, buffer, json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "auth"}, {"params", json::Array{token_}}});
    return exchange(socket, buffer, json::Object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}});
  } catch (const boost::system::system_error &e) {
    throw HalvorenError("the network's control port failed: " + e.code().message());
  }
}

}  // namespace halvoren::regtest
