/*
 * Probes candidate proxies for Tor's SOCKS port by connecting, writing an HTTP-like line and
 * searching the reply for Tor's refusal text. Each of the three steps runs under its own 100 ms
 * timer through within_step, and a failure or timeout in any step makes proxy_is_tor return false.
 * detect_tor_proxy tries the configured proxy first, then local SOCKS5 ports, and returns the
 * first that answers as Tor.
 */
#include "core/network/tor_detect.h"

#include <array>
#include <chrono>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/network/http_client.h"

namespace halvoren {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kStepTimeout = 100ms;
constexpr size_t kAnswerLimit = 1024;
constexpr std::string_view kTorAnswer = "Tor is not an HTTP Proxy";

// Accepts 1 to 5 decimal digits only, so the sum stays below 100000 and cannot overflow; "09050"
// gives 9050, while "0" and "70000" give nothing.
std::optional<uint16_t> port_of(const std::string &text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A failure is a value here: the awaitable "||" waits for the first operation to
// succeed, and a probe that fails has its answer already.
template <class T>
asio::awaitable<std::optional<T>> or_nothing(asio::awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    co_return std::nullopt;
  }
}

template <class T>
asio::awaitable<std::optional<T>> within_step(asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kStepTimeout);
  auto done = co_await (or_nothing(std::move(op)) || timer.async_wait(asio::use_awaitable));
  // Index 1 means the timer finished first, so a timeout reads the same as a failure.
  if (done.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

asio::awaitable<bool> connect_to(tcp::socket &socket, std::string host, uint16_t port) {
  auto endpoints = co_await resolve_host(std::move(host), port);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  co_return true;
}

asio::awaitable<bool> send_probe(tcp::socket &socket) {
  co_await asio::async_write(socket, asio::buffer(std::string_view("GET\n")), asio::use_awaitable);
  co_return true;
}

// Stops early once the answer is recognised; the end of the stream ends it too.
asio::awaitable<std::string> read_answer(tcp::socket &socket) {
  std::string answer;
  std::array<char, kAnswerLimit> chunk;
  // Each read asks only for the room left, so the answer never passes kAnswerLimit; after 1000
  // bytes at most 24 more are read.
  while (answer.size() < kAnswerLimit && answer.find(kTorAnswer) == std::string::npos) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), kAnswerLimit - answer.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    // Bytes that came with an error, such as end of stream, are kept before stopping.
    answer.append(chunk.data(), n);
    if (error) break;
  }
  co_return answer;
}

}  // namespace

asio::awaitable<bool> proxy_is_tor(ProxySettings proxy) {
  const std::optional<uint16_t> port = port_of(proxy.port);
  if (proxy.host.empty() || !port) co_return false;
  tcp::socket socket(co_await asio::this_coro::executor);
  // connect_to and send_probe only return true, so an empty optional means the step failed or
  // timed out.
  if (!co_await within_step(connect_to(socket, proxy.host, *port))) co_return false;
  if (!co_await within_step(send_probe(socket))) co_return false;
  const std::optional<std::string> answer = co_await within_step(read_answer(socket));
  // Searched rather than compared, as the reply may carry more bytes after the text.
  co_return answer && answer->find(kTorAnswer) != std::string::npos;
}

asio::awaitable<std::optional<std::string>> detect_tor_proxy(std::optional<std::string> proxy_text,
                                                            std::vector<uint16_t> default_ports) {
  std::vector<ProxySettings> candidates;
  if (std::optional<ProxySettings> given = deserialize_proxy(proxy_text)) {
    // Only where it is: who logs in there does not change what answers.
    given->user.clear();
    given->password.clear();
    candidates.push_back(std::move(*given));
  }
  for (uint16_t port : default_ports) {
    ProxySettings local;
    local.mode = "socks5";
    local.host = "127.0.0.1";
    local.port = std::to_string(port);
    candidates.push_back(std::move(local));
  }
  // Candidates are probed one after another, so each dead one can cost up to about 0.3 s before
  // the next is tried.
  for (const ProxySettings &candidate : candidates)
    if (co_await proxy_is_tor(candidate)) co_return candidate.mode + ":" + candidate.host + ":" + candidate.port + "::";
  co_return std::nullopt;
}

}  // namespace halvoren
