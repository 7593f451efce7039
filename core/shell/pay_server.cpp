#include "core/shell/pay_server.h"

#include <cctype>
#include <fstream>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/foundations/logging.h"
#include "core/network/async_signal.h"
#include "core/wallet/payment_request.h"
#include "core/wallet/wallet.h"
#include "core/shell/http_server_parts.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;

using Request = HttpServerRequest;
using Response = HttpServerResponse;

struct PayServer::Impl {
  Impl(asio::any_io_executor executor, PayServerOptions o, PayServerWallet w)
      : options(std::move(o)), wallet(std::move(w)), acceptor(executor), status_changed(executor) {}

  PayServerOptions options;
  PayServerWallet wallet;
  Logger logger = get_logger("payserver");
  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  AsyncSignal status_changed;
  std::map<std::string, int> latest_status;  // from the wallet's events
  bool stopped = false;
};

namespace {

const std::map<std::string, std::string> kContentTypes = {
    {".html", "text/html; charset=utf-8"}, {".js", "application/javascript"}, {".css", "text/css"},
    {".png", "image/png"},                 {".svg", "image/svg+xml"},          {".json", "application/json"},
    {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"}};

std::pair<std::string, std::string> split_target(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

Response get_invoice(PayServer::Impl &impl, const Request &req, const std::string &key) {
  const std::shared_ptr<Abstract_Wallet> wallet = impl.wallet();
  const std::optional<json::Value> request = wallet ? wallet->get_formatted_request(key) : std::nullopt;
  if (!request) return http_text_response(req, http::status::not_found, "Not Found");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = json::dump(*request, {.compact = true});
  return res;
}

// A request key as the wallet makes them (the request's address): letters and digits.
bool is_request_key(std::string_view key) {
  if (key.empty() || key.size() > 100) return false;
  for (const char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// GET /bip70/KEY.bip70: the request as BIP 70 bytes, signed when the server has TLS files.
Response get_bip70_request(PayServer::Impl &impl, const Request &req, std::string_view path) {
  constexpr std::string_view prefix = "/bip70/", suffix = ".bip70";
  std::string_view key = path.substr(prefix.size());
  if (!key.ends_with(suffix)) return http_text_response(req, http::status::not_found, "Not Found");
  key.remove_suffix(suffix.size());
  const std::shared_ptr<Abstract_Wallet> wallet = is_request_key(key) ? impl.wallet() : nullptr;
  const std::optional<json::Value> request = wallet ? wallet->get_request(std::string(key)) : std::nullopt;
  if (!request) return http_text_response(req, http::status::not_found, "Not Found");
  Bytes raw;
  try {
    // A request signed with an alias is served as it was signed.
    const json::Value *signed_request = request->is_object() ? request->as_object().find("bip70") : nullptr;
    if (signed_request && signed_request->is_string() && is_hex_str(signed_request->as_string()))
      raw = bfh(signed_request->as_string());
    else
      raw = make_request(*request, impl.options.private_key_file, impl.options.certificate_chain_file);
  } catch (const std::exception &e) {
    impl.logger.error(std::string("cannot make the payment request: ") + e.what());
    return http_text_response(req, http::status::internal_server_error, "Internal Server Error");
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, PAYMENT_REQUEST_MEDIA_TYPE);
  res.body().assign(raw.begin(), raw.end());
  return res;
}

Response static_page(PayServer::Impl &impl, const Request &req, const std::string &path) {
  const std::string &root = impl.options.root;
  if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0)
    return http_text_response(req, http::status::not_found, "Not Found");
  const std::optional<fs::path> file = static_file_for(impl.options.web_dir, std::string_view(path).substr(root.size() + 1));
  std::error_code ec;
  if (!file || fs::file_size(*file, ec) > impl.options.max_file || ec)
    return http_text_response(req, http::status::not_found, "Not Found");
  std::ifstream in(*file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Response res{http::status::ok, req.version()};
  // Pages are named without an extension ("pay"), so the links stay short.
  const std::string extension = file->extension().string();
  const auto type = kContentTypes.find(extension.empty() ? ".html" : extension);
  res.set(http::field::content_type, type == kContentTypes.end() ? "application/octet-stream" : type->second);
  res.body() = std::move(body);
  return res;
}

// The status WebSocket of the request `key`.
template <class Stream>
asio::awaitable<void> status_socket(std::shared_ptr<PayServer::Impl> impl, websocket::stream<Stream> &ws, std::string key) {
  const auto say = [&ws](const std::string &text) { return ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable)); };
  // The wallet's word on the request: its own status, or what its last event said.
  const auto verdict = [&]() -> std::string {
    const auto it = impl->latest_status.find(key);
    if (it != impl->latest_status.end() && it->second == PR_PAID) return "paid";
    const std::shared_ptr<Abstract_Wallet> wallet = impl->wallet();
    const int status = wallet ? wallet->get_request_status(key).status : PR_UNKNOWN;
    if (status == PR_UNKNOWN) return "unknown invoice";
    if (status == PR_PAID) return "paid";
    if (status == PR_EXPIRED) return "expired";
    return "";
  };
  std::string last = verdict();
  while (last.empty() && !impl->stopped) {
    // A payment may come by the wallet's event or be found when the wallet is asked again.
    const bool changed = co_await impl->status_changed.wait(impl->options.status_period);
    last = verdict();
    if (!last.empty() || changed) continue;
    auto [error, n] = co_await say("waiting");
    if (error) co_return;
  }
  if (last.empty()) co_return;
  co_await say(last);
  co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
asio::awaitable<void> serve_stream(std::shared_ptr<PayServer::Impl> impl, Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    beast::get_lowest_layer(stream).expires_after(impl->options.idle_timeout);
    auto [read_error, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    Request req = parser.release();
    const auto [path, query] = split_target(req.target());
    if (req.method() == http::verb::get && path == "/api/get_status" && websocket::is_upgrade(req)) {
      beast::get_lowest_layer(stream).expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [accept_error] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
      if (!accept_error) co_await status_socket(impl, ws, query);
      co_return;
    }
    Response res;
    if (req.method() != http::verb::get) {
      res = http_text_response(req, http::status::method_not_allowed, "Method Not Allowed");
    } else if (path == "/api/get_invoice") {
      res = get_invoice(*impl, req, query);
    } else if (path.starts_with("/bip70/")) {
      res = get_bip70_request(*impl, req, path);
    } else {
      res = static_page(*impl, req, path);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (write_error || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<PayServer::Impl> impl, tcp::socket socket) {
  beast::tcp_stream plain(std::move(socket));
  if (!impl->tls) {
    co_await serve_stream(impl, std::move(plain));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), *impl->tls);
  tls.next_layer().expires_after(impl->options.idle_timeout);
  auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (error) co_return;
  co_await serve_stream(impl, std::move(tls));
}

}  // namespace

std::optional<fs::path> static_file_for(const fs::path &web_dir, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos || relative.find('%') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos)
    return std::nullopt;
  const fs::path rel(relative);
  if (rel.is_absolute()) return std::nullopt;
  for (const fs::path &part : rel)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(base / rel, ec);  // follows links
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  const std::string b = base.string() + "/", f = file.string();
  if (f.compare(0, b.size(), b) != 0) return std::nullopt;  // a link led outside
  return file;
}

PayServer::PayServer(asio::any_io_executor executor, PayServerOptions options, PayServerWallet wallet)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options), std::move(wallet))) {
  if (impl_->options.certificate_chain_file && impl_->options.private_key_file) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(impl_->options.certificate_chain_file->string(), ec);
    if (!ec) tls->use_private_key_file(impl_->options.private_key_file->string(), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("pay server: cannot read the TLS certificate or key: " + ec.message());
    impl_->tls = std::move(tls);
  }
}

PayServer::~PayServer() { stop(); }

tcp::endpoint PayServer::listen() {
  return listen_on(impl_->acceptor, impl_->options.host, impl_->options.port);
}

asio::awaitable<void> PayServer::run() {
  std::shared_ptr<Impl> impl = impl_;
  while (!impl->stopped) {
    auto [error, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (impl->stopped || error == asio::error::operation_aborted) break;
      continue;
    }
    asio::co_spawn(impl->acceptor.get_executor(), serve(impl, std::move(socket)), asio::detached);
  }
}

void PayServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->status_changed.pulse();
}

void PayServer::on_request_status(const std::string &key, int status) {
  impl_->latest_status[key] = status;
  impl_->status_changed.pulse();
}

}  // namespace halvoren
