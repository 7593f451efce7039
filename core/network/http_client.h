// HTTP/1.1 requests over TCP or TLS, optionally through a SOCKS proxy: one request per
// connection, the whole exchange bounded by one time limit and the reply's body by a
// size limit. Redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/foundations/json.h"
#include "core/network/network_errors.h"
#include "core/network/socks.h"

namespace halvoren {

// Any failure of an HTTP request: a URL refused, a connection or TLS failure, a reply
// too large or malformed, a time-out, or (from the helpers below) an error status.
class HttpError : public NetworkException {
 public:
  explicit HttpError(const std::string &message, int status = 0) : NetworkException(message), status_(status) {}
  // The reply's status when that is the failure, else 0.
  int status() const { return status_; }

 private:
  int status_;
};

// what(): "HTTP request timed out".
class HttpTimedOut : public HttpError {
 public:
  HttpTimedOut() : HttpError("HTTP request timed out") {}
};

inline constexpr size_t kHttpMaxBody = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(45);

struct HttpRequest {
  std::string method = "GET";
  // "http://" or "https://", host (a name, an IPv4 literal or a bracketed IPv6 literal),
  // optional ":port", then path and query. A fragment is dropped.
  std::string url;
  // When empty, "User-Agent: Zuno-Halvoren" alone. Host and Content-Length are set here.
  std::map<std::string, std::string> headers{};
  std::optional<std::string> body{};
  std::optional<std::string> content_type{};
  std::chrono::milliseconds timeout = kHttpTimeout;  // for everything, lookup to last byte
  // The URL's host goes to the proxy as a name: nothing is looked up here.
  std::optional<SocksProxy> proxy{};
  // For https. Unset: the system's CA list, TLS 1.2 or later. Either way the certificate
  // must name the URL's host.
  std::shared_ptr<boost::asio::ssl::context> tls{};
  size_t max_body = kHttpMaxBody;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case; a header sent more than once has its values joined by ", ".
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpUrl {
  bool https = false;
  std::string host;  // without brackets
  uint16_t port = 0;  // 80 or 443 when the URL gives none
  std::string target;  // path and query, at least "/"
};

// Throws HttpError for a scheme other than http or https, user info ("user@"), an empty
// host, a port that is not 1..65535 in digits, or control characters or spaces.
HttpUrl parse_http_url(std::string_view url);

// Sends the request and reads the whole reply, whatever its status. Throws HttpTimedOut
// when `timeout` passes first, HttpError for every other failure. Cancelling the
// coroutine ends it at once with boost::system::system_error (operation_aborted).
boost::asio::awaitable<HttpResponse> http_request(HttpRequest request);

// A GET; the body as text. Throws HttpError("HTTP error {status}") for a status of 400
// or more.
boost::asio::awaitable<std::string> http_get_text(std::string url, std::optional<SocksProxy> proxy = std::nullopt,
                                                  std::chrono::milliseconds timeout = kHttpTimeout);

// A POST of `body` as JSON; the reply's body as text. Errors as http_get_text.
boost::asio::awaitable<std::string> http_post_json(std::string url, json::Value body,
                                                   std::optional<SocksProxy> proxy = std::nullopt,
                                                   std::chrono::milliseconds timeout = kHttpTimeout);

// Looks `host` up here (an address literal needs no lookup). Cancellation ends the wait
// at once with operation_aborted: the lookup itself cannot be stopped, so it finishes in
// the background and its result is dropped.
boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve_host(std::string host, uint16_t port);

}  // namespace halvoren
