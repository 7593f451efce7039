/*
 * Connects to a newline-framed JSON-RPC server on loopback over plain TCP or TLS, with the
 * certificate checked against a SHA-256 fingerprint. Each read queues one async_read_until and
 * runs the io_context for a bounded time, cancelling on time-out. request() tags messages with
 * increasing ids and keeps every non-matching message in pending_, which next_message() hands out
 * first. A read error marks the connection closed for good.
 */
#include "json_line_client.h"

#include <stdexcept>

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/bytes.h"

namespace halvoren::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Exactly one of plain and tls is engaged, chosen by the constructor; buffer keeps bytes read past
// a newline for the next read.
struct JsonLineClient::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  asio::streambuf buffer;
  bool closed = false;

  // done is set by the operation's handler; without it the call cannot tell a finished read from a
  // time-out.
  template <class F>
  void run(F start, std::chrono::milliseconds timeout, bool &done) {
    done = false;
    start();
    // restart() is needed because the previous run returned once it ran out of work, leaving the
    // context stopped.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      // Cancel what is still waiting and let it finish.
      if (plain) plain->cancel();
      // Cancelling makes the pending read complete with operation_aborted, and run() drains it, so
      // the handler never fires after this frame is gone.
      if (tls) tls->next_layer().cancel();
      io.restart();
      io.run();
    }
  }
};

JsonLineClient::JsonLineClient(uint16_t port, std::optional<std::string> fingerprint) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  if (!fingerprint) {
    m.plain.emplace(m.io);
    m.plain->connect(ep);
    return;
  }
  // No chain check is made: the handshake accepts any certificate, and trust rests only on the
  // fingerprint comparison below.
  m.ctx.set_verify_mode(asio::ssl::verify_none);  // pinned below by fingerprint
  m.tls.emplace(m.io, m.ctx);
  m.tls->next_layer().connect(ep);
  m.tls->handshake(asio::ssl::stream_base::client);
  // The get1 call returns its own reference, so it is freed right after the DER encoding.
  X509 *cert = SSL_get1_peer_certificate(m.tls->native_handle());
  if (!cert) throw std::runtime_error("the server showed no certificate");
  unsigned char *der = nullptr;
  // With der set to nullptr, i2d_X509 allocates the buffer itself, which OPENSSL_free releases
  // after hashing.
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) throw std::runtime_error("cannot encode the server's certificate");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  // The digest, as rendered by bh2u, must equal the given string exactly, or construction throws.
  if (bh2u(digest, sizeof digest) != *fingerprint) throw std::runtime_error("certificate fingerprint mismatch");
}

JsonLineClient::~JsonLineClient() = default;

void JsonLineClient::send_raw(const std::string &bytes) {
  if (impl_->plain) asio::write(*impl_->plain, asio::buffer(bytes));
  else asio::write(*impl_->tls, asio::buffer(bytes));
}

std::optional<std::string> JsonLineClient::read_line(std::chrono::milliseconds timeout) {
  Impl &m = *impl_;
  // Once an error has been seen, every later call throws at once without touching the socket.
  if (m.closed) throw std::runtime_error("connection closed by the server");
  bool done = false;
  boost::system::error_code error;
  size_t n = 0;
  auto handler = [&](const boost::system::error_code &ec, size_t got) {
    done = true;
    error = ec;
    n = got;
  };
  m.run(
      [&]() {
        if (m.plain) asio::async_read_until(*m.plain, m.buffer, '\n', handler);
        else asio::async_read_until(*m.tls, m.buffer, '\n', handler);
      },
      timeout, done);
  // A time-out is not an error: unread or partial bytes stay in buffer for the next call.
  if (error == asio::error::operation_aborted) return std::nullopt;
  if (error) {
    m.closed = true;
    throw std::runtime_error("connection closed by the server: " + error.message());
  }
  // n counts up to and including the newline. For example, with "ab\ncd" buffered, n is 3, the
  // line is "ab", and "cd" stays for the next read.
  std::string line(asio::buffers_begin(m.buffer.data()), asio::buffers_begin(m.buffer.data()) + static_cast<std::ptrdiff_t>(n));
  m.buffer.consume(n);
  line.pop_back();
  return line;
}

json::Value JsonLineClient::request(const std::string &method, const json::Array &params) {
  // Ids start at 1 and never repeat within this client.
  const int64_t id = next_id_++;
  send(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  // The overall 30 s deadline bounds a stream of unrelated messages; each single read has its own
  // 30 s limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = read_line(std::chrono::seconds(30));
    if (!line) break;
    json::Value v = json::parse(*line);
    const json::Value *got = v.is_object() ? v.find("id") : nullptr;
    // A message with "method" is a server request even if its id matches, so it is queued rather
    // than taken as the reply.
    if (got && got->is_int() && got->as_int() == id && !v.contains("method")) return v;
    pending_.push_back(std::move(v));
  }
  throw std::runtime_error("no reply to " + method);
}

json::Value JsonLineClient::result(const std::string &method, const json::Array &params) {
  json::Value reply = request(method, params);
  // Any "error" member makes the call throw, with the error dumped into the message.
  if (const json::Value *err = reply.find("error")) throw std::runtime_error(method + " failed: " + json::dump(*err));
  return reply.at("result");
}

std::optional<json::Value> JsonLineClient::next_message(std::chrono::milliseconds timeout) {
  // Messages queued by request() come out first, in arrival order, before the socket is read.
  if (!pending_.empty()) {
    json::Value v = std::move(pending_.front());
    pending_.pop_front();
    return v;
  }
  std::optional<std::string> line = read_line(timeout);
  if (!line) return std::nullopt;
  return json::parse(*line);
}

bool JsonLineClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A line that arrives is dropped and the wait continues. No line within the time left means
      // the connection is still open.
      if (!read_line(left)) return false;
    }
  } catch (const std::runtime_error &) {
    // read_line throws only when the connection has ended, so this reports that it closed.
    return true;
  }
  return false;
}

}  // namespace halvoren::testing
