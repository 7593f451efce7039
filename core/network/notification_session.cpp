/*
 * Keeps one line-delimited JSON-RPC connection to an index server over plain TCP or TLS,
 * optionally through a SOCKS proxy. open() connects and handshakes under a time limit, then
 * start() spawns read_loop, which splits incoming bytes into lines and hands each parsed message
 * to handle_message. Replies wake the Pending entry that send_request waits on; notifications are
 * matched to a subscription key, cached and pushed to that key's queues. send_line queues outgoing
 * lines for a single write_loop. close() fails waiting requests, closes the queues and the socket,
 * and the reader's end then releases wait_closed.
 */
#include "core/network/notification_session.h"

#include <array>
#include <variant>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "core/network/await_outcome.h"
#include "core/network/tls_host.h"

namespace halvoren {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

RPCError::RPCError(int64_t code, json::Value message)
    : NetworkException("the server returned error " + std::to_string(code)), code_(code), message_(std::move(message)) {}

// A message that is not a string, such as an object, gives empty text here while message_ still
// holds it whole.
std::string RPCError::message_text() const { return message_.is_string() ? message_.as_string() : ""; }

struct NotificationSession::Transport {
  std::shared_ptr<asio::ssl::context> context;  // outlives the stream
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;

  // Once TLS is set up the plain socket has been moved into the stream, so the socket comes from
  // the stream's lower layer.
  tcp::socket &socket() { return tls ? tls->next_layer() : *plain; }
  const tcp::socket &socket() const { return tls ? tls->next_layer() : *plain; }

  asio::awaitable<size_t> read_some(asio::mutable_buffer buffer) {
    if (tls) co_return co_await tls->async_read_some(buffer, asio::use_awaitable);
    co_return co_await plain->async_read_some(buffer, asio::use_awaitable);
  }
  asio::awaitable<void> write(const std::vector<asio::const_buffer> &buffers) {
    if (tls) co_await asio::async_write(*tls, buffers, asio::use_awaitable);
    else co_await asio::async_write(*plain, buffers, asio::use_awaitable);
  }
  void close() {
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
};

struct NotificationSession::Pending {
  explicit Pending(const asio::any_io_executor &ex) : wake(ex) {}
  asio::steady_timer wake;
  // done tells a real reply apart from the timer firing or being cancelled by close(), since both
  // wake the same timer.
  bool done = false;
  json::Value result;
  std::optional<std::pair<int64_t, json::Value>> error;
};

asio::awaitable<std::shared_ptr<NotificationSession>> NotificationSession::open(const std::string &host, uint16_t port,
                                                                                SessionOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto connect = [&]() -> asio::awaitable<tcp::socket> {
    if (options.proxy) co_return co_await socks_connect(*options.proxy, host, port);
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    tcp::socket socket(ex);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    co_return socket;
  };
  asio::steady_timer timer(ex);
  timer.expires_after(options.connect_timeout);
  auto transport = std::make_unique<Transport>();
  try {
    // Whichever finishes first wins and the || operator cancels the other, so a slow connect is
    // abandoned when the timer fires.
    auto done = co_await (outcome(connect()) || timer.async_wait(asio::use_awaitable));
    if (done.index() == 1) throw ConnectError("timed out connecting to " + host + ":" + std::to_string(port));
    auto &[socket, error] = std::get<0>(done);
    if (error) std::rethrow_exception(error);
    transport->plain.emplace(std::move(*socket));
  } catch (const ConnectError &) {
    throw;
  } catch (const std::exception &e) {
    throw ConnectError(std::string("cannot connect to ") + host + ":" + std::to_string(port) + ": " + e.what());
  }

  if (options.tls) {
    transport->context = options.tls;
    // The connected socket moves into the TLS stream, and plain is reset, so socket(), read_some
    // and write take the TLS path from now on.
    transport->tls.emplace(std::move(*transport->plain), *options.tls);
    transport->plain.reset();
    expect_tls_host(transport->tls->native_handle(), host, options.verify_host);
    timer.expires_after(options.connect_timeout);
    auto done = co_await (outcome(transport->tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable)) ||
                          timer.async_wait(asio::use_awaitable));
    if (done.index() == 1) throw ConnectError("TLS handshake with " + host + " timed out");
    if (std::exception_ptr error = std::get<0>(done)) std::rethrow_exception(error);
  }
  std::shared_ptr<NotificationSession> session(new NotificationSession(std::move(transport), std::move(options)));
  session->start();
  co_return session;
}

NotificationSession::NotificationSession(std::unique_ptr<Transport> transport, SessionOptions options)
    : transport_(std::move(transport)), options_(std::move(options)), default_timeout_(options_.default_timeout) {}

NotificationSession::~NotificationSession() = default;

void NotificationSession::start() {
  closed_signal_ = std::make_shared<AsyncQueue<bool>>(transport_->socket().get_executor());
  asio::co_spawn(transport_->socket().get_executor(), read_loop(), asio::detached);
}

// ---------------------------------------------------------------- reading

asio::awaitable<void> NotificationSession::read_loop() {
  auto self = shared_from_this();
  std::array<char, kReadChunk> chunk;
  std::string buffer;
  // scanned marks how far the buffer has already been searched for a newline, so a partial line is
  // not searched again on every read.
  size_t scanned = 0;
  while (!closing_) {
    size_t n = 0;
    try {
      n = co_await transport_->read_some(asio::buffer(chunk));
    } catch (const boost::system::system_error &e) {
      close(e.code() == asio::error::eof ? "the server closed the connection" : "connection lost: " + e.code().message());
      break;
    }
    buffer.append(chunk.data(), n);
    size_t begin = 0;
    for (;;) {
      // Example: with buffer "a\nb", line "a" is taken, begin becomes 2, no further newline is
      // found, and "b" is kept for the next read.
      const size_t nl = buffer.find('\n', scanned);
      if (nl == std::string::npos) break;
      std::string_view line(buffer.data() + begin, nl - begin);
      begin = nl + 1;
      scanned = begin;
      // The limit is checked before parsing; closing_ is now set, so breaking out also ends the
      // outer loop.
      if (line.size() > options_.max_incoming_message) {
        close("incoming message too large");
        break;
      }
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      if (options_.debug) options_.logger.debug("<-- " + std::string(line));
      std::optional<json::Value> message = json::try_parse(line);
      if (!message) {
        close("the server sent something that is not JSON");
        break;
      }
      handle_message(std::move(*message));
      if (closing_) break;
    }
    if (closing_) break;
    // Complete lines are dropped; the kept tail has already been searched, so the next search
    // starts at its end.
    buffer.erase(0, begin);
    scanned = buffer.size();
    // A line still arriving is held to the same limit: no unbounded buffer.
    if (buffer.size() > options_.max_incoming_message) close("incoming message too large");
  }
  reader_done_ = true;
  closed_signal_->close();
}

void NotificationSession::handle_message(json::Value message) {
  if (!message.is_object()) {
    options_.logger.info("unexpected message from server: not an object");
    close("protocol violation");
    return;
  }
  const json::Value *method = message.find("method");
  const json::Value *id = message.find("id");
  if (!method) {
    // A reply.
    if (!id || !id->is_int()) {
      options_.logger.info("reply without a known id");
      return;
    }
    auto it = pending_.find(id->as_int());
    if (it == pending_.end()) {
      options_.logger.info("reply to no request: id " + std::to_string(id->as_int()));
      return;
    }
    Pending &p = *it->second;
    if (const json::Value *error = message.find("error")) {
      const json::Value *code = error->find("code");
      const json::Value *text = error->find("message");
      // The code falls back to 0 when it is absent or not an integer, and the message falls back
      // to the whole error value.
      p.error = std::make_pair(code && code->is_int() ? code->as_int() : 0, text ? *text : *error);
    } else if (const json::Value *result = message.find("result")) {
      p.result = *result;
    } else {
      p.error = std::make_pair(int64_t{0}, json::Value("reply without result or error"));
    }
    p.done = true;
    // Cancelling the timer wakes the waiting send_request, and done tells it a reply came.
    p.wake.cancel();
    return;
  }
  // Only notifications are accepted from the server: a message with a method and a non-null id is
  // a request and ends the session.
  if (id && !id->is_null()) {
    options_.logger.info("unexpected request. not a notification: " + json::dump(message, {.compact = true}).substr(0, 200));
    close("unexpected request. not a notification");
    return;
  }
  if (!method->is_string()) {
    close("protocol violation");
    return;
  }
  if (method->as_string() == "masternode.subscribe") return;
  const json::Value *params = message.find("params");
  if (!params || !params->is_array() || params->as_array().empty()) {
    close("unexpected notification");
    return;
  }
  json::Array args = params->as_array();
  // The key is the method followed by all params except the last, which is the new value; for
  // example, method m with params [1, "x"] gives key m[1] and caches "x".
  json::Array key_params(args.begin(), args.end() - 1);
  const std::string key = method->as_string() + json::dump(json::Value(std::move(key_params)), {.compact = true});
  if (!subscriptions_.count(key)) {
    options_.logger.info("unexpected notification: " + json::dump(message, {.compact = true}).substr(0, 200));
    close("unexpected notification");
    return;
  }
  // The cache is updated before delivery, so a later subscriber to this key gets the value without
  // a request.
  cache_[key] = args.back();
  deliver(key, args);
}

void NotificationSession::deliver(const std::string &key, const json::Array &params) {
  auto it = subscriptions_.find(key);
  if (it == subscriptions_.end()) return;
  for (const auto &queue : it->second) queue->put(params);
}

// ---------------------------------------------------------------- writing

void NotificationSession::send_line(std::string line) {
  if (closing_) return;
  if (options_.debug) options_.logger.debug("--> " + line);
  line.push_back('\n');
  out_.push_back(std::move(line));
  // writing_ keeps a single write_loop running; lines added while it writes go into its next
  // batch.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(transport_->socket().get_executor(), write_loop(), asio::detached);
  }
}

asio::awaitable<void> NotificationSession::write_loop() {
  auto self = shared_from_this();
  while (!out_.empty() && !closing_) {
    std::vector<std::string> batch;
    // Swapping the queue out lets send_line add lines during the write, while the batch keeps
    // alive the strings the buffers point into.
    batch.swap(out_);
    std::vector<asio::const_buffer> buffers;
    for (const std::string &line : batch) buffers.push_back(asio::buffer(line));
    try {
      co_await transport_->write(buffers);
    } catch (const boost::system::system_error &e) {
      close("connection lost: " + e.code().message());
    }
  }
  writing_ = false;
}

// ---------------------------------------------------------------- requests

asio::awaitable<json::Value> NotificationSession::send_request(const std::string &method, const json::Array &params,
                                                               std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  if (closing_) throw GracefulDisconnect("session was closed");
  const int64_t id = next_id_++;
  auto pending = std::make_shared<Pending>(transport_->socket().get_executor());
  const auto limit = timeout.value_or(default_timeout_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The timer doubles as the wakeup: it fires at the deadline, or a reply or close() cancels it
  // first.
  pending->wake.expires_at(deadline);
  pending_[id] = pending;
  const std::string request =
      json::dump(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, {.compact = true});
  send_line(request);
  boost::system::error_code ec;
  // redirect_error keeps the timer's cancellation from throwing; the reason for waking is worked
  // out below from done, closing_ and the clock.
  co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  pending_.erase(id);
  if (pending->done) {
    if (pending->error) {
      options_.logger.info("server error for " + method + ": " + json::dump(pending->error->second, {.compact = true}).substr(0, 300));
      throw RPCError(pending->error->first, pending->error->second);
    }
    co_return std::move(pending->result);
  }
  if (closing_) throw GracefulDisconnect("session was closed");
  // A wakeup before the deadline that is neither a reply nor a close means the awaiting coroutine
  // itself was cancelled.
  if (std::chrono::steady_clock::now() < deadline)
    throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
  options_.logger.info("request timed out: " + request.substr(0, 300) + " (id: " + std::to_string(id) + ")");
  throw RequestTimedOut();
}

asio::awaitable<void> NotificationSession::subscribe(const std::string &method, const json::Array &params,
                                                     std::shared_ptr<Queue> queue) {
  auto self = shared_from_this();
  const std::string key = method + json::dump(json::Value(params), {.compact = true});
  // The queue is registered before the request, so a notification that arrives during the wait is
  // not refused as unexpected.
  subscriptions_[key].push_back(queue);
  json::Value value;
  // A cached value answers at once, so a second subscriber to the same key sends nothing to the
  // server.
  if (auto it = cache_.find(key); it != cache_.end()) {
    value = it->second;
  } else {
    value = co_await send_request(method, params);
    cache_[key] = value;
  }
  json::Array item = params;
  item.push_back(std::move(value));
  queue->put(std::move(item));
}

void NotificationSession::unsubscribe(const std::shared_ptr<Queue> &queue) {
  // Removes the queue from every key; keys left with no queues remain, so their notifications are
  // still accepted.
  for (auto &[key, queues] : subscriptions_) std::erase(queues, queue);
}

// ---------------------------------------------------------------- ending

void NotificationSession::close(const std::string &reason) {
  // Only the first reason is kept; later calls return at once.
  if (closing_) return;
  closing_ = true;
  close_reason_ = reason;
  for (auto &[id, p] : pending_) p->wake.cancel();
  for (auto &[key, queues] : subscriptions_)
    for (auto &q : queues) q->close();
  // Closing the socket makes the pending read fail, which ends read_loop and in turn releases
  // wait_closed.
  transport_->close();
}

asio::awaitable<void> NotificationSession::wait_closed() {
  auto self = shared_from_this();
  while (!reader_done_) co_await closed_signal_->get();
}

std::optional<Bytes> NotificationSession::peer_certificate_der() const {
  if (!transport_->tls) return std::nullopt;
  // The certificate reference taken here is released by X509_free; the DER bytes are a separate
  // buffer, freed with OPENSSL_free.
  X509 *cert = SSL_get1_peer_certificate(const_cast<SSL *>(transport_->tls->native_handle()));
  if (!cert) return std::nullopt;
  unsigned char *der = nullptr;
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return std::nullopt;
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<std::string> NotificationSession::remote_ip() const {
  boost::system::error_code ec;
  const auto endpoint = transport_->socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.address().to_string();
}

}  // namespace halvoren
