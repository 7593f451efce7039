#include "core/network/http_client.h"

#include <exception>
#include <utility>
#include <variant>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "core/network/await_outcome.h"
#include "core/network/tls_host.h"

namespace halvoren {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
const char *const kUserAgent = "Zuno-Halvoren";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = lower(c);
  return out;
}

// Control characters and spaces would end or split the request line or a header.
bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string host_header(const HttpUrl &url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.https ? 443 : 80)) host += ":" + std::to_string(url.port);
  return host;
}

std::shared_ptr<asio::ssl::context> default_tls_context() {
  static const std::shared_ptr<asio::ssl::context> context = [] {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return context;
}

http::request<http::string_body> build_request(const HttpRequest &request, const HttpUrl &url) {
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) throw HttpError("unsupported HTTP method");
  http::request<http::string_body> req(verb, url.target, 11);
  req.set(http::field::host, host_header(url));
  if (request.headers.empty()) req.set(http::field::user_agent, kUserAgent);
  for (const auto &[name, value] : request.headers) {
    // A line break in a header would let it smuggle in headers or a second request.
    if (name.empty() || has_control_or_space(name) || name.find(':') != std::string::npos ||
        value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos)
      throw HttpError("invalid HTTP header");
    req.set(name, value);
  }
  if (request.content_type) {
    if (request.content_type->find_first_of("\r\n") != std::string::npos ||
        request.content_type->find('\0') != std::string::npos)
      throw HttpError("invalid HTTP header");
    req.set(http::field::content_type, *request.content_type);
  }
  if (request.body) req.body() = *request.body;
  req.prepare_payload();
  return req;
}

template <class Stream>
asio::awaitable<HttpResponse> send_and_receive(Stream &stream, http::request<http::string_body> &req, size_t max_body) {
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(static_cast<uint64_t>(max_body));
  if (req.method() == http::verb::head) parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  http::response<http::string_body> &res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto &field : res) {
    std::string name = lowercase(field.name_string());
    auto [it, fresh] = out.headers.emplace(name, std::string(field.value()));
    if (!fresh) it->second += ", " + std::string(field.value());
  }
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<HttpResponse> exchange(const HttpRequest &request, const HttpUrl &url) {
  auto executor = co_await asio::this_coro::executor;
  http::request<http::string_body> req = build_request(request, url);
  tcp::socket socket(executor);
  if (request.proxy) {
    socket = co_await socks_connect(*request.proxy, url.host, url.port);
  } else {
    auto endpoints = co_await resolve_host(url.host, url.port);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  }
  if (!url.https) co_return co_await send_and_receive(socket, req, request.max_body);

  std::shared_ptr<asio::ssl::context> context = request.tls ? request.tls : default_tls_context();
  asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
  expect_tls_host(tls.native_handle(), url.host, true);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await send_and_receive(tls, req, request.max_body);
}

asio::awaitable<std::string> checked_body(HttpRequest request) {
  HttpResponse response = co_await http_request(std::move(request));
  if (response.status >= 400) throw HttpError("HTTP error " + std::to_string(response.status), response.status);
  co_return std::move(response.body);
}

}  // namespace

HttpUrl parse_http_url(std::string_view text) {
  HttpUrl url;
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) throw HttpError("URL without http:// or https://");
  const std::string scheme = lowercase(text.substr(0, separator));
  if (scheme == "https") url.https = true;
  else if (scheme != "http") throw HttpError("unsupported URL scheme: only http and https");
  std::string_view rest = text.substr(separator + 3);
  if (has_control_or_space(rest)) throw HttpError("URL with spaces or control characters");
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) throw HttpError("URL with user info");

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) throw HttpError("URL with a bad host");
    url.host = std::string(authority.substr(1, close - 1));
    boost::system::error_code ec;
    asio::ip::make_address_v6(url.host, ec);
    if (ec) throw HttpError("URL with a bad host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw HttpError("URL with a bad host");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : url.host)
      if (!is_host_char(c)) throw HttpError("URL with a bad host");
  }
  if (url.host.empty()) throw HttpError("URL without a host");

  url.port = url.https ? 443 : 80;
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) throw HttpError("URL with a bad port");
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') throw HttpError("URL with a bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) throw HttpError("URL with a bad port");
    url.port = static_cast<uint16_t>(value);
  }
  url.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return url;
}

asio::awaitable<tcp::resolver::results_type> resolve_host(std::string host, uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::resolver::results_type::create(tcp::endpoint(literal, port), host, std::to_string(port));

  // The lookup reports to a state it shares with this wait, so the wait can be abandoned.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor &executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    bool finished = false;
    boost::system::error_code error;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->wake.expires_at(asio::steady_timer::time_point::max());
  lookup->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                 [lookup](const boost::system::error_code &error, tcp::resolver::results_type results) {
                                   lookup->finished = true;
                                   lookup->error = error;
                                   lookup->results = std::move(results);
                                   lookup->wake.cancel();
                                 });
  co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!lookup->finished) {
    lookup->resolver.cancel();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (lookup->error) throw boost::system::system_error(lookup->error, "cannot look up " + host);
  co_return lookup->results;
}

asio::awaitable<HttpResponse> http_request(HttpRequest request) {
  const HttpUrl url = parse_http_url(request.url);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(request.timeout);
  auto done = co_await (outcome(exchange(request, url)) || timer.async_wait(asio::use_awaitable));
  if (done.index() == 1) throw HttpTimedOut();
  auto &[response, error] = std::get<0>(done);
  if (!error) co_return std::move(*response);
  if (is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const HttpError &) {
    throw;
  } catch (const boost::system::system_error &e) {
    if (e.code() == http::error::body_limit) throw HttpError("HTTP response body too large");
    if (e.code() == http::error::header_limit) throw HttpError("HTTP response header too large");
    throw HttpError("HTTP request to " + url.host + " failed: " + e.what());
  } catch (const std::exception &e) {
    throw HttpError("HTTP request to " + url.host + " failed: " + e.what());
  }
}

asio::awaitable<std::string> http_get_text(std::string url, std::optional<SocksProxy> proxy,
                                           std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = std::move(url);
  request.proxy = std::move(proxy);
  request.timeout = timeout;
  co_return co_await checked_body(std::move(request));
}

asio::awaitable<std::string> http_post_json(std::string url, json::Value body, std::optional<SocksProxy> proxy,
                                            std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = json::dump(body, {.compact = true});
  request.content_type = "application/json";
  request.proxy = std::move(proxy);
  request.timeout = timeout;
  co_return co_await checked_body(std::move(request));
}

}  // namespace halvoren
