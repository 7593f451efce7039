// Finding Tor by how its SOCKS port answers an HTTP request, against loopback servers
// that answer as Tor does, as something else, slowly, or not at all.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/network/tor_detect.h"
#include "support/socks_server.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
// The full answer a Tor SOCKS port gives to an HTTP request. The split case below shows that its
// status line alone, delivered in two writes, is also enough.
const std::string kTorReply =
    "HTTP/1.0 501 Tor is not an HTTP Proxy\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<html><body><h1>This is a SOCKS Proxy, Not An HTTP Proxy</h1></body></html>\n";

// What a scripted server does with each connection: reads what comes first, waits
// `delay`, then writes `pieces` with `pause` between them and closes.
struct Script {
  std::vector<std::string> pieces;
  // Counted from the first read, so a large delay makes the whole answer arrive late.
  std::chrono::milliseconds delay = 0ms;
  // Waited only between pieces, never before the first one.
  std::chrono::milliseconds pause = 0ms;
};

struct Seen {
  int connections = 0;
  std::string received;  // the first read of every connection, in order
};

// Reads once and records whatever arrived; on a read error n is 0 and nothing is added. An empty
// Script reads, then returns, and the socket closes as it is destroyed. That is the "closes
// without a word" case.
asio::awaitable<void> play(tcp::socket socket, Script script, std::shared_ptr<Seen> seen) {
  std::array<char, 256> chunk;
  auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  seen->received.append(chunk.data(), n);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(script.delay);
  // Timer errors are ignored, so the script always proceeds to write.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (size_t i = 0; i < script.pieces.size(); ++i) {
    if (i > 0) {
      timer.expires_after(script.pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(script.pieces[i]), asio::as_tuple(asio::use_awaitable));
    // A write error means the probe has gone, for instance after timing out. The rest of the
    // pieces are dropped.
    if (write_error) co_return;
  }
}

asio::awaitable<void> serve_script(tcp::acceptor &acceptor, Script script, std::shared_ptr<Seen> seen) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted on accept, before any bytes, so the count covers every probe that connected, even
    // one that sent nothing.
    ++seen->connections;
    // Each connection gets its own copy of the Script but shares the one Seen.
    asio::co_spawn(acceptor.get_executor(), play(std::move(socket), script, seen), asio::detached);
  }
}

// Serves on the test's own io_context, so only while a probe runs.
class ScriptedServer {
 public:
  // Members initialize in declaration order, acceptor_ then seen_, and both are ready before the
  // body spawns the loop that uses them.
  ScriptedServer(asio::io_context &io, Script script) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve_script(acceptor_, std::move(script), seen_), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const Seen &seen() const { return *seen_; }

 private:
  tcp::acceptor acceptor_;
  // Every detached coroutine holds a copy, so Seen stays valid while any of them is still running.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

template <typename T>
T run(asio::io_context &io, asio::awaitable<T> task) {
  return testing::run_coroutine(io, std::move(task), kLimit);
}

// The acceptor closes on return, leaving a port that was just free and now has no listener, so a
// connect there is refused.
uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The port is kept as text so that empty, non-numeric, 0 and out-of-range values can reach
// proxy_is_tor unchanged.
ProxySettings record(std::string host, std::string port, std::string mode = "socks5") {
  ProxySettings proxy;
  proxy.mode = std::move(mode);
  proxy.host = std::move(host);
  proxy.port = std::move(port);
  return proxy;
}

ProxySettings at(uint16_t port, std::string mode = "socks5") {
  return record("127.0.0.1", std::to_string(port), std::move(mode));
}

class TorDetect : public ::testing::Test {
 protected:
  std::string port_text(uint16_t port) const { return std::to_string(port); }

  asio::io_context io;
  // tor and other_tor answer identically. Only their ports and their connection counts tell them
  // apart.
  ScriptedServer tor{io, Script{.pieces = {kTorReply}}};
  ScriptedServer other_tor{io, Script{.pieces = {kTorReply}}};
  ScriptedServer web{io, Script{.pieces = {"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}}};
  // Listening, never accepting: connected, and silent.
  tcp::acceptor deaf{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(TorDetect, OnlyAPortThatAnswersAsTorDoesIsTor) {
  // A SOCKS proxy with default options, which does not answer HTTP as Tor does.
  testing::SocksTestServer socks;
  ScriptedServer split(io, Script{.pieces = {"HTTP/1.0 501 Tor is not", " an HTTP Proxy\r\n\r\n"}, .pause = 20ms});
  // 400 ms is past the probe's per-step limit according to its label, yet far below kLimit.
  ScriptedServer late(io, Script{.pieces = {kTorReply}, .delay = 400ms});
  // 1024 spaces push the Tor text past the part of the answer the probe considers.
  ScriptedServer beyond_limit(io, Script{.pieces = {std::string(1024, ' ') + kTorReply}});
  ScriptedServer hangs_up(io, Script{});

  struct Case {
    const char *label;
    ProxySettings proxy;
    bool tor;
  };
  const std::vector<Case> cases = {
      {"Tor", at(tor.port()), true},
      {"Tor, whatever the mode", at(tor.port(), "socks4"), true},
      {"Tor, answer in two parts", at(split.port()), true},
      {"a web server", at(web.port()), false},
      {"a SOCKS proxy that is not Tor", at(socks.port()), false},
      {"closes without a word", at(hangs_up.port()), false},
      {"never answers", at(deaf.local_endpoint().port()), false},
      {"answers after the step's limit", at(late.port()), false},
      {"answer past the first 1024 bytes", at(beyond_limit.port()), false},
      {"closed port", at(closed_port()), false},
      {"no host", record("", port_text(tor.port())), false},
      {"no port", record("127.0.0.1", ""), false},
      {"port not a number", record("127.0.0.1", "tor"), false},
      {"port 0", record("127.0.0.1", "0"), false},
      {"port too large", record("127.0.0.1", "65536"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, proxy_is_tor(c.proxy)), c.tor);
    // Each case must end within 1 s, so the deaf and late servers must be cut off by the probe's
    // own timeouts, not by kLimit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Only the first two cases connect to tor. The "no host" case uses tor's port but never
  // connects, so tor records exactly two "GET\n" probes.
  EXPECT_EQ(tor.seen().received, "GET\nGET\n");
}

TEST_F(TorDetect, TheFirstTorAmongTheLocalPortsIsFound) {
  const std::vector<uint16_t> ports = {closed_port(), web.port(), deaf.local_endpoint().port(), tor.port(),
                                       other_tor.port()};
  // Ports are tried in order and the search stops at the first Tor, so other_tor is never
  // contacted. The answer keeps the mode, host and port and leaves the two trailing fields empty.
  EXPECT_EQ(run(io, detect_tor_proxy(std::nullopt, ports)), "socks5:127.0.0.1:" + port_text(tor.port()) + "::");
  // web was probed on the way, while the closed and deaf ports were passed over without ending the
  // search.
  EXPECT_EQ(web.seen().received, "GET\n");
  EXPECT_EQ(tor.seen().received, "GET\n");
  EXPECT_EQ(other_tor.seen().connections, 0);

  const std::vector<uint16_t> none = {closed_port(), web.port(), deaf.local_endpoint().port()};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, detect_tor_proxy(std::nullopt, none)), std::nullopt);
  // All three ports fail, and within 2 s, so a silent port costs only a short timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const std::vector<uint16_t> no_ports;
  EXPECT_EQ(run(io, detect_tor_proxy(std::nullopt, no_ports)), std::nullopt);
}

TEST_F(TorDetect, TheGivenProxyIsTriedFirst) {
  const std::string tor_port = port_text(tor.port());
  const std::string local_answer = "socks5:127.0.0.1:" + port_text(other_tor.port()) + "::";
  struct Case {
    std::optional<std::string> text;
    std::string found;
    int local_probes;  // connections to the local Tor among the default ports
  };
  // A given proxy that is Tor is returned with its mode kept and its trailing fields dropped, and
  // the local ports are not probed. If the given proxy is not Tor, cannot be parsed, is "none" or
  // is absent, the local ports are probed once and other_tor is found.
  const std::vector<Case> cases = {
      {"socks4:127.0.0.1:" + tor_port + ":alice:secret", "socks4:127.0.0.1:" + tor_port + "::", 0},
      {"socks5:127.0.0.1:" + tor_port, "socks5:127.0.0.1:" + tor_port + "::", 0},
      {"127.0.0.1:" + tor_port, "socks5:127.0.0.1:" + tor_port + "::", 0},
      {"socks5:127.0.0.1:" + port_text(web.port()) + "::", local_answer, 1},
      {"socks5:127.0.0.1:not-a-port", local_answer, 1},
      {"none", local_answer, 1},
      {std::nullopt, local_answer, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    // Connections accumulate across cases on the shared fixture, so each case measures only its
    // own increase.
    const int before = other_tor.seen().connections;
    const std::vector<uint16_t> ports = {other_tor.port()};
    EXPECT_EQ(run(io, detect_tor_proxy(c.text, ports)), c.found);
    EXPECT_EQ(other_tor.seen().connections - before, c.local_probes);
  }
}

}  // namespace
}  // namespace halvoren
