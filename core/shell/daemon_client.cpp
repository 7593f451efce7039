#include "core/shell/daemon_client.h"
#include "core/shell/daemon_lock.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/foundations/base64.h"
#include "core/foundations/secure_random.h"
#include "core/foundations/logging.h"
#include "core/shell/simple_config.h"

namespace halvoren {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::filesystem::path get_lockfile(const SimpleConfig &config) { return config.path() / "daemon"; }

std::optional<LockFileInfo> parse_lockfile(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto eat = [&](std::string_view lit) {
    if (text.substr(0, lit.size()) != lit) return false;
    text.remove_prefix(lit.size());
    return true;
  };
  LockFileInfo info;
  if (!eat("(('")) return std::nullopt;
  size_t quote = text.find('\'');
  if (quote == std::string_view::npos || quote == 0 || quote > 255) return std::nullopt;
  info.host = std::string(text.substr(0, quote));
  text.remove_prefix(quote);
  if (!eat("', ")) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || port == 0 || port > 65535) return std::nullopt;
  info.port = static_cast<uint16_t>(port);
  text.remove_prefix(static_cast<size_t>(p - text.data()));
  if (!eat("), ")) return std::nullopt;
  if (text.empty() || text.back() != ')') return std::nullopt;
  std::string_view time_text = text.substr(0, text.size() - 1);
  if (time_text != "None") {
    auto d = Decimal::parse(time_text);
    if (!d || !d->is_finite()) return std::nullopt;
    info.created = std::stod(std::string(time_text));
  }
  return info;
}

std::string format_lockfile(const LockFileInfo &info) {
  std::ostringstream out;
  out << "(('" << info.host << "', " << info.port << "), ";
  if (info.created) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", *info.created);
    out << buf;
  } else {
    out << "None";
  }
  out << ")";
  return out.str();
}

std::pair<std::string, std::string> get_rpc_credentials(SimpleConfig &config) {
  json::Value user = config.get("rpcuser");
  json::Value password = config.get("rpcpassword");
  auto text_of = [](const json::Value &v) -> std::string {
    if (v.is_string()) return v.as_string();
    if (v.is_number()) return v.number_text();
    return "";
  };
  std::string u = text_of(user), p = text_of(password);
  if (u.empty() || p.empty()) {
    // 1 <= k < 2^128, as 16 big-endian bytes in URL-safe Base64.
    Bytes k;
    do {
      k = random_bytes(16);
    } while (std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; }));
    std::string encoded = base64_encode(k);
    for (char &c : encoded) {
      if (c == '+') c = '-';
      else if (c == '/') c = '_';
    }
    u = "user";
    p = encoded;
    config.set_key("rpcuser", u);
    config.set_key("rpcpassword", p);
  }
  return {u, p};
}

namespace {

// One POST; throws boost::system::system_error on connection failures.
std::pair<unsigned, std::string> post_json(const LockFileInfo &where, const std::string &auth, const std::string &body,
                                           double timeout_seconds) {
  asio::io_context ctx;
  asio::ip::tcp::resolver resolver(ctx);
  beast::tcp_stream stream(ctx);
  auto timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000));
  stream.expires_after(timeout);
  auto endpoints = resolver.resolve(where.host, std::to_string(where.port));
  stream.connect(endpoints);
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, where.host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Basic " + auth);
  req.body() = body;
  req.prepare_payload();
  stream.expires_after(timeout);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(stream, buffer, parser);
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  return {parser.get().result_int(), parser.get().body()};
}

std::optional<LockFileInfo> read_lockfile(const std::filesystem::path &path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return parse_lockfile(line);
}

// The address in the lock file. A daemon that holds the file but has not written its
// address yet is starting: wait for it (at most 30 s).
std::optional<LockFileInfo> wait_for_address(const std::filesystem::path &lockfile) {
  for (int poll = 0; poll < 300; ++poll) {
    if (auto info = read_lockfile(lockfile)) return info;
    if (!daemon_lock_held(lockfile)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace

json::Value daemon_request(SimpleConfig &config, const std::string &method, const json::Array &params,
                           double timeout_seconds) {
  static std::atomic<int64_t> next_id{1};
  std::filesystem::path lockfile = get_lockfile(config);
  if (!wait_for_address(lockfile)) throw DaemonNotRunning();
  auto [user, password] = get_rpc_credentials(config);
  std::string credentials = user + ":" + password;
  std::string auth = base64_encode(reinterpret_cast<const uint8_t *>(credentials.data()), credentials.size());
  Logger log = get_logger("daemon");
  // Bounded: a starting daemon gets a few seconds to begin listening.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto info = wait_for_address(lockfile);
    if (!info) throw DaemonNotRunning();
    json::Object request;
    request.set("jsonrpc", "2.0");
    request.set("id", std::to_string(next_id++));
    request.set("method", method);
    request.set("params", json::Array(params));
    try {
      auto [status, body] = post_json(*info, auth, json::dump(json::Value(std::move(request))), timeout_seconds);
      if (status != 200) return json::Value("Error: " + body);
      json::Value reply = json::parse(body);
      if (const json::Value *error = reply.find("error"); error && !error->is_null())
        return json::Value("Error: " + (error->is_string() ? error->as_string() : json::dump(*error)));
      const json::Value *result = reply.find("result");
      return result ? *result : json::Value();
    } catch (const boost::system::system_error &e) {
      if (e.code() != asio::error::connection_refused) throw;
      log.info(std::string("failed to connect to JSON-RPC server ") + e.what());
      double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      if (!info->created || now - *info->created > 1.0) throw DaemonNotRunning();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  throw DaemonNotRunning();
}

}  // namespace halvoren
