/*
 * Serves JSON-RPC over HTTP. run accepts TCP connections and spawns a detached serve coroutine for
 * each one. serve reads requests one after another, refuses over-limit or malformed ones, and
 * passes the rest to handle. handle checks the path, the verb and then the credentials, parses the
 * call, and awaits the method registered under its name, turning any failure into a JSON-RPC error
 * reply. All of them share one Impl through a shared_ptr, so a connection still being served keeps
 * it alive. Methods are registered and listen binds before run, and stop closes the listener and
 * each open socket.
 */
#include "core/shell/commands_server.h"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/network/async_mutex.h"
#include "core/network/async_sleep.h"
#include "core/shell/http_server_parts.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using Request = HttpServerRequest;
using Response = HttpServerResponse;

struct CommandsServer::Impl {
  Impl(asio::any_io_executor executor, CommandsServerOptions o, RpcCredentials c)
      : options(std::move(o)), credentials(std::move(c)), acceptor(executor), auth_lock(executor) {}

  CommandsServerOptions options;
  RpcCredentials credentials;
  Logger logger = get_logger("commands_server");
  std::map<std::string, RpcMethod> methods;
  tcp::acceptor acceptor;
  // authenticate holds it from the header check to the end of any penalty, so only one check runs
  // at a time.
  AsyncMutex auth_lock;
  // Addresses of streams that live on serve's coroutine frames. serve inserts on start and erases
  // on every exit, so stop only closes live sockets.
  std::set<beast::tcp_stream *> connections;
  // Set only by stop. run checks it before each accept, and it makes a second stop, such as the
  // one from the destructor, do nothing.
  bool stopped = false;
};

namespace {

// Whether the Authorization header names the configured user and password. Every
// malformed header is simply a wrong one.
bool credentials_match(std::string_view header_value, const std::pair<std::string, std::string> &wanted) {
  // is_basic has already seen "Basic " in any case, so dropping six characters leaves the Base64
  // credentials.
  const std::string_view encoded = header_value.substr(6);  // after "Basic "
  std::optional<Bytes> decoded = base64_decode(encoded);
  if (!decoded) return false;
  const std::string text(decoded->begin(), decoded->end());
  // The first colon splits, so a password may hold colons: "alice:a:b" gives the user "alice" and
  // the password "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string::npos || !is_valid_utf8(text)) return false;
  // Both parts are compared in full whatever the first gave.
  const bool user_ok = constant_time_compare(std::string_view(text).substr(0, colon), wanted.first);
  const bool password_ok = constant_time_compare(std::string_view(text).substr(colon + 1), wanted.second);
  return user_ok & password_ok;
}

bool is_basic(std::string_view value) {
  // Compares the first six characters case-insensitively with "basic ", space included: "BASIC x"
  // passes, while "Bearer x" and a bare "Basic" fail.
  if (value.size() < 6) return false;
  std::string scheme(value.substr(0, 6));
  for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "basic ";
}

// No value when the client may go on; else the response that refuses it.
asio::awaitable<std::optional<Response>> authenticate(CommandsServer::Impl &impl, const Request &req) {
  // One check at a time: the penalty of a wrong attempt also delays the next one.
  auto guard = co_await impl.auth_lock.lock();
  const auto header = req.find(http::field::authorization);
  // A missing or non-Basic header gets 401 with the challenge and no penalty; only wrong
  // credentials get the wait and a 403.
  if (header == req.end() || !is_basic(header->value())) {
    Response res = http_text_response(req, http::status::unauthorized, "Unauthorized");
    res.set(http::field::www_authenticate, "Basic realm=Zuno-Halvoren");
    co_return res;
  }
  if (credentials_match(header->value(), impl.credentials())) co_return std::nullopt;
  co_await sleep_for(impl.options.auth_penalty);
  co_return http_text_response(req, http::status::forbidden, "Forbidden");
}

asio::awaitable<Response> handle(CommandsServer::Impl &impl, const Request &req) {
  // The path and the verb are checked before authentication, so these 404 and 405 answers need no
  // credentials.
  if (req.target() != "/") co_return http_text_response(req, http::status::not_found, "Not Found");
  if (req.method() != http::verb::post) {
    Response res = http_text_response(req, http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, "POST");
    co_return res;
  }
  if (std::optional<Response> refused = co_await authenticate(impl, req)) co_return std::move(*refused);

  json::Value id, params;
  RpcMethod method;
  try {
    json::Value call = json::parse(req.body());
    const json::Value *method_name = call.is_object() ? call.find("method") : nullptr;
    const json::Value *call_id = call.is_object() ? call.find("id") : nullptr;
    // "id" must be present but may be any JSON value, null included; a call without it is refused
    // here.
    if (!method_name || !method_name->is_string() || !call_id) throw std::invalid_argument("not a JSON-RPC call");
    if (const json::Value *p = call.find("params"); p && !p->is_null()) {
      if (!p->is_array() && !p->is_object()) throw std::invalid_argument("params must be a list or an object");
      params = *p;
    }
    auto it = impl.methods.find(method_name->as_string());
    // An unknown method is answered like a malformed body, with HTTP 500 "Invalid Request" rather
    // than a JSON-RPC error; the reason goes only to the log.
    if (it == impl.methods.end()) throw std::invalid_argument("unknown method");
    id = *call_id;
    method = it->second;
  } catch (const std::exception &e) {
    impl.logger.info(std::string("invalid request: ") + e.what());
    co_return http_text_response(req, http::status::internal_server_error, "Invalid Request");
  }

  json::Object reply{{"id", id}, {"jsonrpc", "2.0"}};
  try {
    json::Value result = co_await method(std::move(params));
    reply.set("result", std::move(result));
  } catch (const boost::system::system_error &e) {
    // Cancellation is rethrown instead of answered, so an aborted operation ends the connection's
    // coroutine rather than becoming an error reply.
    if (e.code() == asio::error::operation_aborted) throw;
    impl.logger.info(std::string("internal error while executing RPC: ") + e.what());
    reply.set("error", json::Object{{"code", 1}, {"message", std::string(e.what())}});
  } catch (const std::exception &e) {
    impl.logger.info(std::string("internal error while executing RPC: ") + e.what());
    reply.set("error", json::Object{{"code", 1}, {"message", std::string(e.what())}});
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = json::dump(json::Value(std::move(reply)), {.compact = true});
  co_return res;
}

asio::awaitable<void> serve(std::shared_ptr<CommandsServer::Impl> impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  impl->connections.insert(&stream);
  // The buffer is kept across requests, so bytes that arrive after one request stay in it for the
  // next parse.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A new parser is made for each request, since one parses a single message. Its limits make
      // oversized input fail with body_limit or header_limit.
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(impl->options.max_header));
      parser.body_limit(impl->options.max_body);
      // The deadline covers the whole read, so a client that sends a request slowly is also cut
      // off after idle_timeout.
      stream.expires_after(impl->options.idle_timeout);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      std::optional<Response> refusal;
      if (read_error == http::error::body_limit) {
        refusal = Response{http::status::payload_too_large, 11};
        refusal->body() = "Request Entity Too Large";
      } else if (read_error == http::error::header_limit) {
        refusal = Response{http::status::request_header_fields_too_large, 11};
        refusal->body() = "Request Header Fields Too Large";
      } else if (read_error && &read_error.category() == &http::make_error_code(http::error::bad_method).category() &&
                 read_error != http::error::end_of_stream && read_error != http::error::partial_message) {
        refusal = Response{http::status::bad_request, 11};
        refusal->body() = "Bad Request";
      } else if (read_error) {
        break;  // the client went away or was idle too long
      }
      if (refusal) {
        refusal->set(http::field::connection, "close");
        refusal->prepare_payload();
        stream.expires_after(impl->options.idle_timeout);
        co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
        break;
      }
      const Request &req = parser.get();
      Response res = co_await handle(*impl, req);
      // The connection stays open only if the request keeps it alive. This flag and the write
      // result decide whether the loop goes on.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      stream.expires_after(impl->options.idle_timeout);
      auto [write_error, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (write_error || !res.keep_alive()) break;
    }
  } catch (...) {
    impl->connections.erase(&stream);
    throw;
  }
  impl->connections.erase(&stream);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

CommandsServer::CommandsServer(asio::any_io_executor executor, CommandsServerOptions options, RpcCredentials credentials)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(credentials))) {}

// stop here closes the listener and the open sockets, so pending accepts and reads end with
// errors.
CommandsServer::~CommandsServer() { stop(); }

void CommandsServer::register_method(const std::string &name, RpcMethod method) {
  impl_->methods[name] = std::move(method);
}

tcp::endpoint CommandsServer::listen() {
  return listen_on(impl_->acceptor, impl_->options.host, impl_->options.port);
}

asio::awaitable<void> CommandsServer::run() {
  // The local copy keeps Impl alive while this coroutine runs, even if the CommandsServer is
  // destroyed meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  while (!impl->stopped) {
    auto [error, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // stop closes the acceptor, which ends a pending accept with operation_aborted and so ends
      // the loop. Other accept errors are logged and accepting goes on.
      if (impl->stopped || error == asio::error::operation_aborted) break;
      impl->logger.warning("accept failed: " + error.message());
      continue;
    }
    asio::co_spawn(impl->acceptor.get_executor(), serve(impl, std::move(socket)), asio::detached);
  }
}

void CommandsServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Closing each socket makes the pending read or write in its serve fail, so that coroutine
  // leaves its loop and erases itself from the set.
  for (beast::tcp_stream *stream : impl_->connections) stream->socket().close(ignored);
}

}  // namespace halvoren
