// HTTP requests against a loopback server of the test's own, over TCP, TLS and SOCKS.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/foundations/json.h"
#include "core/network/http_client.h"
#include "regtest/tls_identity.h"
#include "support/socks_server.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using halvoren::testing::SocksMisbehaviour;
using halvoren::testing::SocksRequest;
using halvoren::testing::SocksServerOptions;
using halvoren::testing::SocksTestServer;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
const std::array<const char *, 4> kEchoedHeaders = {"host", "user-agent", "content-type", "x-api-key"};

// ------------------------------------------------------------------ the loopback server

// On its own thread. Paths: "/missing" answers 404; "/bytes/N" N bytes with a length,
// "/chunked/N" N bytes chunked; "/silent" reads the request and never answers; any other
// echoes the request as JSON, with a header sent twice in mixed case.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::shared_ptr<asio::ssl::context> tls = nullptr)
      : tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(*this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackHttpServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // The name each TLS client sent (SNI), "" for none.
  std::vector<std::string> server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
  }

 private:
  static asio::awaitable<void> accept_loop(LoopbackHttpServer &server);
  static asio::awaitable<void> serve(LoopbackHttpServer &server, tcp::socket socket);
  template <class Stream>
  static asio::awaitable<void> answer(Stream &stream);

  // Pending connections end with io_, before the context their TLS streams use.
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  const uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> server_names_;
};

asio::awaitable<void> LoopbackHttpServer::accept_loop(LoopbackHttpServer &server) {
  for (;;) {
    auto [ec, socket] = co_await server.acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(server.io_, serve(server, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackHttpServer::serve(LoopbackHttpServer &server, tcp::socket socket) {
  try {
    if (!server.tls_) {
      co_await answer(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server.tls_);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    const char *name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(server.mutex_);
      server.server_names_.push_back(name ? name : "");
    }
    co_await answer(stream);
  } catch (const std::exception &) {
    // A client that gives up or refuses the certificate ends its connection; no more.
  }
}

template <class Stream>
asio::awaitable<void> LoopbackHttpServer::answer(Stream &stream) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request, asio::use_awaitable);
  const std::string target(request.target());
  http::response<http::string_body> response(http::status::ok, 11);
  if (target == "/silent") {
    asio::steady_timer forever(co_await asio::this_coro::executor);
    forever.expires_at(asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  } else if (target == "/missing") {
    response.result(http::status::not_found);
    response.body() = "nothing here";
  } else if (target.starts_with("/bytes/")) {
    response.body() = std::string(std::stoul(target.substr(7)), 'x');
  } else if (target.starts_with("/chunked/")) {
    response.body() = std::string(std::stoul(target.substr(9)), 'x');
    response.chunked(true);
  } else {
    json::Object echo;
    echo.set("method", std::string(request.method_string()));
    echo.set("target", target);
    for (const char *name : kEchoedHeaders) {
      auto field = request.find(name);
      if (field != request.end()) echo.set(name, std::string(field->value()));
    }
    echo.set("body", request.body());
    response.set(http::field::content_type, "application/json");
    response.insert("X-Loopback-Note", "one");
    response.insert("x-LOOPBACK-note", "two");
    response.body() = json::dump(json::Value(std::move(echo)));
  }
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::use_awaitable);
}

// --------------------------------------------------------------------------- helpers

template <typename T>
T run(asio::io_context &io, asio::awaitable<T> task) {
  return testing::run_coroutine(io, std::move(task), kLimit);
}

// The text of the HttpError `task` failed with, or a marked description of anything else.
template <typename T>
std::string http_error_of(asio::io_context &io, asio::awaitable<T> task) {
  return testing::error_text_of<HttpError>(io, std::move(task), kLimit, "an HttpError");
}

std::shared_ptr<asio::ssl::context> trusting(const std::string &pem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_verify_mode(asio::ssl::verify_peer);
  context->add_certificate_authority(asio::buffer(pem));
  return context;
}

SocksProxy proxy_at(const SocksTestServer &server, SocksProxy::Mode mode = SocksProxy::Mode::socks5) {
  return SocksProxy{.mode = mode, .host = "127.0.0.1", .port = server.port()};
}

// A port where a connection is refused: bound once, then let go.
uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

class HttpClient : public ::testing::Test {
 protected:
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }

  asio::io_context io;
  LoopbackHttpServer server;
};

// ------------------------------------------------------------------------------ URLs

TEST(HttpUrl, TakesHostPortAndTargetApart) {
  struct Case {
    std::string url;
    bool https;
    std::string host;
    uint16_t port;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"http://example.org", false, "example.org", 80, "/"},
      {"https://example.org", true, "example.org", 443, "/"},
      {"HTTPS://Example.org:8443/a/b?c=d&e=%20#top", true, "Example.org", 8443, "/a/b?c=d&e=%20"},
      {"http://127.0.0.1:1/", false, "127.0.0.1", 1, "/"},
      {"http://[::1]:65535/x", false, "::1", 65535, "/x"},
      {"https://[2001:db8::7]/", true, "2001:db8::7", 443, "/"},
      {"http://rates.invalid?pair=ZUNO-EUR", false, "rates.invalid", 80, "/?pair=ZUNO-EUR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    const HttpUrl url = parse_http_url(c.url);
    EXPECT_EQ(url.https, c.https);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
  }
}

TEST(HttpUrl, RefusesWhatCannotBeSentSafely) {
  const std::vector<std::string> refused = {
      "ftp://example.org/",           "file:///etc/passwd",          "example.org/rates",
      "http//example.org/",           "http://user:pw@example.org/", "http://@example.org/",
      "https://user@example.org:443", "http:///rates",               "http://:8080/",
      "http://?x=1",                  "http://example.org:0/",       "http://example.org:65536/",
      "http://example.org:123456/",   "http://example.org:8o/",      "http://example.org:/",
      "http://example.org:-1/",       "http://exa mple.org/",        "http://example.org/a b",
      "http://example.org/\r\nX: y",  "http://[::1/",                "http://[example.org]/",
      "http://[::1]x/",               "http://exa\"mple.org/",
  };
  for (const std::string &url : refused) {
    SCOPED_TRACE(url);
    EXPECT_THROW(parse_http_url(url), HttpError);
  }
}

// ---------------------------------------------------------------------- the exchange

TEST_F(HttpClient, GetAndPostArriveAsSentAndTheReplyComesBackWhole) {
  HttpRequest request = get(url("/rates?pair=ZUNO-EUR"));
  const HttpResponse got = run(io, http_request(request));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.at("content-type"), "application/json");
  EXPECT_EQ(got.headers.at("x-loopback-note"), "one, two");
  const json::Value echo = json::parse(got.body);
  EXPECT_EQ(echo.at("method").as_string(), "GET");
  EXPECT_EQ(echo.at("target").as_string(), "/rates?pair=ZUNO-EUR");
  EXPECT_EQ(echo.at("host").as_string(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(echo.at("user-agent").as_string(), "Zuno-Halvoren");
  EXPECT_EQ(echo.at("body").as_string(), "");

  // Headers of the caller's replace the default ones.
  request.headers = {{"X-Api-Key", "k1"}};
  const json::Value own = json::parse(run(io, http_request(request)).body);
  EXPECT_EQ(own.at("x-api-key").as_string(), "k1");
  EXPECT_FALSE(own.contains("user-agent"));

  json::Object payload;
  payload.set("jsonrpc", "2.0");
  payload.set("method", "getrates");
  payload.set("params", json::Array{"ZUNO", 12});
  const json::Value sent(payload);
  const json::Value posted = json::parse(run(io, http_post_json(url("/rpc"), sent)));
  EXPECT_EQ(posted.at("method").as_string(), "POST");
  EXPECT_EQ(posted.at("content-type").as_string(), "application/json");
  EXPECT_EQ(json::parse(posted.at("body").as_string()), sent);

  EXPECT_EQ(json::parse(run(io, http_get_text(url("/plain")))).at("method").as_string(), "GET");
}

TEST_F(HttpClient, ErrorStatusesRaiseOnlyThroughTheHelpers) {
  EXPECT_EQ(run(io, http_request(get(url("/missing")))).status, 404);
  EXPECT_EQ(run(io, http_request(get(url("/missing")))).body, "nothing here");

  EXPECT_EQ(http_error_of(io, http_get_text(url("/missing"))), "HTTP error 404");
  EXPECT_EQ(http_error_of(io, http_post_json(url("/missing"), json::Value(1))), "HTTP error 404");
  try {
    run(io, http_get_text(url("/missing")));
    ADD_FAILURE() << "no error";
  } catch (const HttpError &e) {
    EXPECT_EQ(e.status(), 404);
  }
}

TEST_F(HttpClient, TheBodyLimitHoldsWithAndWithoutALength) {
  struct Case {
    std::string path;
    size_t limit;
    std::string error;  // "" for a body that fits
    size_t size = 0;    // of a body that fits
  };
  const std::vector<Case> cases = {
      {"/bytes/1000", 1000, "", 1000},
      {"/bytes/1001", 1000, "HTTP response body too large"},
      {"/chunked/1000", 1000, "", 1000},
      {"/chunked/1001", 1000, "HTTP response body too large"},
      {"/bytes/0", 0, "", 0},
      {"/bytes/" + std::to_string(kHttpMaxBody + 1), kHttpMaxBody, "HTTP response body too large"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(url(c.path));
    request.max_body = c.limit;
    if (c.error.empty()) {
      const HttpResponse got = run(io, http_request(request));
      EXPECT_EQ(got.body, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(http_error_of(io, http_request(request)), c.error);
    }
  }
  // The default is the one used when none is given.
  EXPECT_EQ(http_error_of(io, http_get_text(url("/bytes/" + std::to_string(kHttpMaxBody + 1)))),
            "HTTP response body too large");
}

TEST_F(HttpClient, TheTimeLimitCoversEveryStepAndFailuresEndAtOnce) {
  // Listening but never accepting: the connection is made and nothing ever comes back.
  tcp::acceptor deaf(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string deaf_port = std::to_string(deaf.local_endpoint().port());
  SocksTestServer silent_proxy(SocksServerOptions{.misbehave = SocksMisbehaviour::silent});

  struct Case {
    const char *label;
    std::string url;
    std::optional<SocksProxy> proxy;
  };
  const std::vector<Case> cases = {
      {"request sent, no answer", url("/silent"), std::nullopt},
      {"no HTTP answer", "http://127.0.0.1:" + deaf_port + "/", std::nullopt},
      {"no TLS handshake", "https://127.0.0.1:" + deaf_port + "/", std::nullopt},
      {"no SOCKS answer", "http://rates.invalid/", proxy_at(silent_proxy)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    HttpRequest request = get(c.url);
    request.proxy = c.proxy;
    request.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    try {
      run(io, http_request(request));
      ADD_FAILURE() << "no time-out";
    } catch (const HttpTimedOut &e) {
      EXPECT_STREQ(e.what(), "HTTP request timed out");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }

  // A refused connection is an error of its own, not a wait for the limit.
  HttpRequest refused = get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  refused.timeout = 5s;
  const auto start = std::chrono::steady_clock::now();
  const std::string error = http_error_of(io, http_request(refused));
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HttpClient, AProxyGetsTheHostNameAndNothingIsLookedUpHere) {
  SocksServerOptions options;
  options.names = {{"rates.invalid", server.port()}};
  struct Case {
    SocksProxy::Mode mode;
    std::string url;
    uint16_t port;
    std::string host_header;
    std::string version;
  };
  const std::vector<Case> cases = {
      {SocksProxy::Mode::socks5, "http://rates.invalid:8080/ticker?x=1", 8080, "rates.invalid:8080", "5"},
      {SocksProxy::Mode::socks5, "http://rates.invalid/ticker?x=1", 80, "rates.invalid", "5"},
      {SocksProxy::Mode::socks4, "http://rates.invalid:8080/ticker?x=1", 8080, "rates.invalid:8080", "4a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url + " over " + c.version);
    SocksTestServer proxy(options);
    const json::Value echo = json::parse(run(io, http_get_text(c.url, proxy_at(proxy, c.mode))));
    EXPECT_EQ(echo.at("host").as_string(), c.host_header);
    EXPECT_EQ(echo.at("target").as_string(), "/ticker?x=1");
    const std::vector<SocksRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].version, c.version);
    EXPECT_EQ(seen[0].kind, SocksRequest::Kind::name);
    EXPECT_EQ(seen[0].host, "rates.invalid");
    EXPECT_EQ(seen[0].port, c.port);
  }
}

// ----------------------------------------------------------------------------- https

TEST(HttpsClient, TrustsOnlyTheGivenCertificatesForTheNameItCarries) {
  const regtest::TlsIdentity identity = regtest::TlsIdentity::make_self_signed();
  LoopbackHttpServer server(identity.server_context());
  const std::string port = std::to_string(server.port());
  SocksServerOptions options;
  options.names = {{"localhost", server.port()}, {"wallet.invalid", server.port()}};
  SocksTestServer proxy(options);
  asio::io_context io;

  struct Case {
    const char *label;
    std::string url;
    bool trusted;     // the test's context, else the system's CA list
    bool via_proxy;
    std::string sni;  // sent by the client; "" none
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"address named in the certificate", "https://127.0.0.1:" + port + "/a", true, false, "", true},
      {"host name named in the certificate", "https://localhost:" + port + "/a", true, true, "localhost", true},
      {"host name not in the certificate", "https://wallet.invalid:" + port + "/a", true, true, "wallet.invalid", false},
      {"certificate the system does not trust", "https://127.0.0.1:" + port + "/a", false, false, "", false},
      {"same, by name", "https://localhost:" + port + "/a", false, true, "localhost", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const size_t handshakes = server.server_names().size();
    HttpRequest request = get(c.url);
    if (c.trusted) request.tls = trusting(identity.certificate_pem);
    if (c.via_proxy) request.proxy = proxy_at(proxy);
    if (c.accepted) {
      const HttpResponse got = run(io, http_request(request));
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(json::parse(got.body).at("target").as_string(), "/a");
      const std::vector<std::string> names = server.server_names();
      ASSERT_EQ(names.size(), handshakes + 1);
      EXPECT_EQ(names.back(), c.sni);
    } else {
      const std::string error = http_error_of(io, http_request(request));
      EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace halvoren
