/*
 * Tests the SOCKS client (socks_connect and socks_handshake) against a loopback SocksTestServer
 * that records every request it gets and can be set to require a login, refuse with a chosen code,
 * misbehave or stay silent. An EchoServer is the real target. Each case builds a fresh proxy, and
 * with it a fresh request log, then drives the fixture's one io_context through run, which bounds
 * every task by kLimit. The tests check both the text the client reports (through socks_error_of
 * or value_or_failure) and exactly what the proxy saw, such as the version, the address kind, the
 * host, the port and the user.
 */
#include "core/network/socks.h"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/socks_server.h"
#include "support/run_coroutine.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using halvoren::testing::SocksMisbehaviour;
using halvoren::testing::SocksRequest;
using halvoren::testing::SocksServerOptions;
using halvoren::testing::SocksTestServer;
using Mode = SocksProxy::Mode;
using Kind = SocksRequest::Kind;
using namespace std::chrono_literals;

// A name no resolver knows: reaching it proves the proxy, not this host, looked it up.
const std::string kName = "wallet-server.invalid";
// The port asked for together with kName. The ping still reaches the echo server because options()
// gives the proxy a name table that sends kName to echo.port(). So this number only shows up in
// what the proxy records.
constexpr uint16_t kNamePort = 50002;
// The bound handed to run_coroutine for every task in this file, so a stalled handshake fails its
// case instead of blocking the whole suite.
constexpr auto kLimit = 10s;

template <typename T>
T run(asio::io_context &io, asio::awaitable<T> task) {
  // The task runs on the caller's io_context, which the EchoServer and the detached coroutines
  // also use. So those make progress only while a run call is active.
  return testing::run_coroutine(io, std::move(task), kLimit);
}

// The text of the SocksError `task` failed with, or a marked description of anything else.
template <typename T>
std::string socks_error_of(asio::io_context &io, asio::awaitable<T> task) {
  // A task that ends without throwing a SocksError yields a marked description instead of its
  // value. That lets EXPECT_EQ print what happened when the expected failure does not occur.
  return testing::error_text_of<SocksError>(io, std::move(task), kLimit, "a SocksError");
}

// What `task` returned, or "failed: " and why.
std::string value_or_failure(asio::io_context &io, asio::awaitable<std::string> task) {
  // Catching here turns a failure into a string that EXPECT_EQ shows in full. The loop over cases
  // then keeps going instead of aborting on the first thrown exception.
  try {
    return run(io, std::move(task));
  } catch (const std::exception &e) {
    return std::string("failed: ") + e.what();
  }
}

// Echoes every byte back; serves on the test's own io_context.
class EchoServer {
 public:
  // Port 0 lets the OS pick a free loopback port, which port() reads back. The accept loop is
  // spawned detached, so it only accepts while the test is running io.
  explicit EchoServer(asio::io_context &io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept error ends the loop for good, for instance once the acceptor is closed when the
      // server is destroyed.
      if (ec) co_return;
      // Each connection gets its own detached echo coroutine, so several clients in one case can
      // be served at once.
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket socket) {
    std::array<char, 1024> chunk;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // Any read error ends the echo, including the peer's end of stream, and the socket closes
      // when the coroutine returns.
      if (ec) co_return;
      // Exactly the n bytes just read go back, in order, before the next read. For example,
      // "ping\n" comes back as the same 5 bytes.
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n),
                                                            asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
  }
  tcp::acceptor acceptor_;
};

// Reads exactly n bytes. async_read with use_awaitable throws if the stream ends before n bytes
// have arrived, so a short reply fails the task instead of returning partial text.
asio::awaitable<std::string> read_text(tcp::socket &socket, size_t n) {
  std::string text(n, '\0');
  co_await asio::async_read(socket, asio::buffer(text), asio::use_awaitable);
  co_return text;
}

// Connects through the proxy, first takes `expect_first` bytes the target side sent
// unasked, then returns what a "ping" comes back as.
asio::awaitable<std::string> ping_through(SocksProxy proxy, std::string host, uint16_t port,
                                          size_t expect_first = 0, std::string *first = nullptr) {
  tcp::socket socket = co_await socks_connect(proxy, host, port);
  // A nonzero expect_first requires a non-null first. Those bytes are read before the ping is
  // written, so they can only have come from the target on its own.
  if (expect_first) *first = co_await read_text(socket, expect_first);
  const std::string ping = "ping\n";
  co_await asio::async_write(socket, asio::buffer(ping), asio::use_awaitable);
  // 5 is the length of "ping\n", so the result equals "ping\n" only if the whole ping made the
  // round trip.
  co_return co_await read_text(socket, 5);
}

// Returns true only when the handshake succeeds. Any failure leaves as an exception for
// socks_error_of to turn into text.
asio::awaitable<bool> connect_only(SocksProxy proxy, std::string host, uint16_t port) {
  co_await socks_connect(proxy, host, port);
  co_return true;
}

SocksProxy proxy_at(const SocksTestServer &server, Mode mode, std::string user = "", std::string password = "") {
  // Always points at the test proxy's loopback port. An empty user or password stays empty, which
  // the cases use for "no login".
  return SocksProxy{.mode = mode, .host = "127.0.0.1", .port = server.port(), .user = user, .password = password};
}

class SocksClient : public ::testing::Test {
 protected:
  asio::io_context io;
  EchoServer echo{io};

  // Every proxy built from these options resolves kName to the echo server. That is how a by-name
  // connection can succeed with no real DNS.
  SocksServerOptions options() { return SocksServerOptions{.names = {{kName, echo.port()}}}; }
};

TEST_F(SocksClient, ReachesTheTargetAndTheProxySeesExactlyWhatWasAsked) {
  struct Case {
    const char *label;
    Mode mode;
    std::string user, password;          // the client's
    std::optional<std::string> required;  // the proxy's user; password "secret"
    bool by_name;
    std::string version;
    Kind kind;
    std::string seen_user;
  };
  // Columns: client login, the user the proxy demands (with password "secret"), whether the host
  // is kName, then the expected version, address kind and user. In SOCKS4 mode a name is sent as
  // "4a" and an address as plain "4". The user-id reaches the proxy only when a password is set as
  // well.
  const std::vector<Case> cases = {
      {"socks5 name", Mode::socks5, "", "", std::nullopt, true, "5", Kind::name, ""},
      {"socks5 address", Mode::socks5, "", "", std::nullopt, false, "5", Kind::ipv4, ""},
      {"socks5 login, name", Mode::socks5, "alice", "secret", "alice", true, "5", Kind::name, "alice"},
      {"socks5 login, address", Mode::socks5, "alice", "secret", "alice", false, "5", Kind::ipv4, "alice"},
      // Without a password the user name is not used at all.
      {"socks5 user only", Mode::socks5, "alice", "", std::nullopt, true, "5", Kind::name, ""},
      {"socks4 address", Mode::socks4, "", "", std::nullopt, false, "4", Kind::ipv4, ""},
      {"socks4a name", Mode::socks4, "", "", std::nullopt, true, "4a", Kind::name, ""},
      {"socks4a user-id", Mode::socks4, "alice", "secret", "alice", true, "4a", Kind::name, "alice"},
      {"socks4 user only", Mode::socks4, "alice", "", std::nullopt, false, "4", Kind::ipv4, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh options per case, so a login requirement set for one case does not carry into the
    // next.
    SocksServerOptions o = options();
    if (c.required) {
      o.user = c.required;
      o.password = "secret";
    }
    SocksTestServer proxy(o);
    const std::string host = c.by_name ? kName : "127.0.0.1";
    // A name is asked for with kNamePort. An address must use the echo server's real port, since
    // the proxy connects to it directly.
    const uint16_t port = c.by_name ? kNamePort : echo.port();
    EXPECT_EQ(value_or_failure(io, ping_through(proxy_at(proxy, c.mode, c.user, c.password), host, port)), "ping\n");

    const std::vector<SocksRequest> seen = proxy.requests();
    // Exactly one request per connection, so a retried or duplicated request would fail here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].version, c.version);
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_EQ(seen[0].host, host);
    EXPECT_EQ(seen[0].port, port);
    EXPECT_EQ(seen[0].user, c.seen_user);
  }
}

// The target's first bytes arrive in the same segment as the proxy's reply: reading one
// byte too many of the reply (any bound address type) would swallow them.
TEST_F(SocksClient, ReadsTheReplyToItsLastByteAndNoFurther) {
  struct Case {
    const char *label;
    Mode mode;
    uint8_t bound_type;
  };
  // 1, 3 and 4 are the SOCKS5 address types IPv4, domain name and IPv6. They make the reply 10
  // bytes, 7 plus the name's length, and 22 bytes, so each length path is exercised. A SOCKS4
  // reply is always 8 bytes.
  const std::vector<Case> cases = {
      {"socks5 bound IPv4", Mode::socks5, 1},
      {"socks5 bound name", Mode::socks5, 3},
      {"socks5 bound IPv6", Mode::socks5, 4},
      {"socks4a", Mode::socks4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SocksServerOptions o = options();
    o.bound_address_type = c.bound_type;
    // Sent straight after the reply, which is what lets a client that over-reads lose the first
    // bytes of "hello\n".
    o.after_reply = "hello\n";
    SocksTestServer proxy(o);
    std::string first;
    // Expects the 6 bytes of "hello\n" before the ping. If they were eaten by the reply parser,
    // this read would wait for bytes that never come, or mismatch.
    EXPECT_EQ(value_or_failure(io, ping_through(proxy_at(proxy, c.mode), kName, kNamePort, 6, &first)), "ping\n");
    EXPECT_EQ(first, "hello\n");
  }
}

TEST_F(SocksClient, FailedLoginIsRefusedAndTheTextKeepsThePasswordOut) {
  struct Case {
    const char *label;
    Mode mode;
    std::string user, password;
    std::string expected;
    size_t requests_seen;
  };
  // SOCKS5 login fails before any request is sent, so the proxy records none. SOCKS4 carries its
  // user-id inside the request itself, so the proxy records one and then rejects it.
  const std::vector<Case> cases = {
      {"wrong password", Mode::socks5, "alice", "hunter2-wrong", "SOCKS5 authentication failed", 0},
      {"wrong user", Mode::socks5, "mallory", "correct-horse", "SOCKS5 authentication failed", 0},
      {"no login", Mode::socks5, "", "", "SOCKS5 proxy requires a user name and password", 0},
      {"user without password", Mode::socks5, "alice", "", "SOCKS5 proxy requires a user name and password", 0},
      {"socks4 wrong user-id", Mode::socks4, "mallory", "correct-horse",
       "SOCKS4 proxy refused the connection: request rejected or failed", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SocksServerOptions o = options();
    // The proxy demands alice / correct-horse in every case.
    o.user = "alice";
    o.password = "correct-horse";
    SocksTestServer proxy(o);
    const std::string text = socks_error_of(io, connect_only(proxy_at(proxy, c.mode, c.user, c.password), kName, 443));
    EXPECT_EQ(text, c.expected);
    // Skipped for an empty password, since find("") returns 0 and would fail for no reason.
    if (!c.password.empty()) {
      EXPECT_EQ(text.find(c.password), std::string::npos);
    }
    // Confirms whether the client stopped after the login step or got as far as a request.
    EXPECT_EQ(proxy.requests().size(), c.requests_seen);
  }
}

TEST_F(SocksClient, RefusalsNameTheProxysReason) {
  struct Case {
    Mode mode;
    std::optional<uint8_t> code;  // forced reply code; none: the proxy's own verdict on `host`
    std::string host;
    std::string expected;
  };
  const std::string five = "SOCKS5 proxy refused the connection: ";
  const std::string four = "SOCKS4 proxy refused the connection: ";
  // SOCKS5 codes 1 to 8 each have their own text, and an unassigned one is shown in hex. In
  // SOCKS4, codes 91 to 93 are refusals, while an unknown code such as 42 counts as a malformed
  // reply and is shown in decimal.
  const std::vector<Case> cases = {
      {Mode::socks5, 0x01, kName, five + "general SOCKS server failure"},
      {Mode::socks5, 0x02, kName, five + "connection not allowed by ruleset"},
      {Mode::socks5, 0x03, kName, five + "network unreachable"},
      {Mode::socks5, 0x04, kName, five + "host unreachable"},
      {Mode::socks5, 0x05, kName, five + "connection refused"},
      {Mode::socks5, 0x06, kName, five + "TTL expired"},
      {Mode::socks5, 0x07, kName, five + "command not supported"},
      {Mode::socks5, 0x08, kName, five + "address type not supported"},
      {Mode::socks5, 0x2A, kName, five + "unassigned reply code 0x2a"},
      {Mode::socks4, 91, kName, four + "request rejected or failed"},
      {Mode::socks4, 92, kName, four + "request rejected because the proxy cannot reach identd on this computer"},
      {Mode::socks4, 93, kName, four + "request rejected because identd reported a different user-id"},
      {Mode::socks4, 0x2A, kName, "SOCKS proxy sent a malformed reply: reply code 42"},
      // The proxy's own refusals: names it does not know, addresses off this machine.
      {Mode::socks5, std::nullopt, "unknown.invalid", five + "host unreachable"},
      {Mode::socks5, std::nullopt, "192.0.2.1", five + "host unreachable"},
      {Mode::socks5, std::nullopt, "::1", five + "host unreachable"},
      {Mode::socks5, std::nullopt, "[::1]", five + "host unreachable"},
      {Mode::socks4, std::nullopt, "unknown.invalid", four + "request rejected or failed"},
      {Mode::socks4, std::nullopt, "192.0.2.1", four + "request rejected or failed"},
  };
  for (const Case &c : cases) {
    // A case with no forced code shows as 0 in the trace label.
    SCOPED_TRACE(c.host + " " + std::to_string(c.code.value_or(0)));
    SocksServerOptions o = options();
    // nullopt leaves the verdict to the proxy. It knows only kName and refuses the other names and
    // any address that is not on this machine.
    o.refuse_with = c.code;
    SocksTestServer proxy(o);
    EXPECT_EQ(socks_error_of(io, connect_only(proxy_at(proxy, c.mode), c.host, 443)), c.expected);
    // Exactly one request each time, so every refusal came from the proxy's reply and not from a
    // client-side check before sending.
    ASSERT_EQ(proxy.requests().size(), 1u);
  }
}

TEST_F(SocksClient, AddressLiteralsTravelAsAddressesOfTheirFamily) {
  struct Case {
    std::string host;
    Kind kind;
    std::string seen;
  };
  // A bracketed IPv6 literal goes out as an IPv6 address without its brackets. "localhost" is not
  // resolved here but sent to the proxy as a name.
  for (const Case &c : std::vector<Case>{{"192.0.2.1", Kind::ipv4, "192.0.2.1"},
                                         {"2001:db8::7", Kind::ipv6, "2001:db8::7"},
                                         {"[2001:db8::7]", Kind::ipv6, "2001:db8::7"},
                                         {"localhost", Kind::name, "localhost"}}) {
    SCOPED_TRACE(c.host);
    SocksTestServer proxy(options());
    // Each case is refused by the proxy, whose table holds only kName. The only requirement on the
    // text is that a failure did occur; what this test checks is what the proxy recorded.
    EXPECT_NE(socks_error_of(io, connect_only(proxy_at(proxy, Mode::socks5), c.host, 443)), "(no error)");
    const std::vector<SocksRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_EQ(seen[0].host, c.seen);
    EXPECT_EQ(seen[0].port, 443);
  }
}

TEST_F(SocksClient, BrokenRepliesFailWithoutHanging) {
  struct Case {
    const char *label;
    Mode mode;
    SocksMisbehaviour misbehave;
    bool proxy_speaks_socks5;
    // A prefix is compared because the close cases can report either an end of stream or a reset,
    // and the full text differs between them.
    std::string expected;  // a prefix of the text
  };
  const std::string malformed = "SOCKS proxy sent a malformed reply: ";
  const std::string closed = "SOCKS proxy closed the connection before finishing its reply";
  // For SOCKS4 the expected reply version is 0x00, so the same bad 0x04 byte is misreported in
  // each mode against a different expected value.
  const std::vector<Case> cases = {
      {"socks5 version", Mode::socks5, SocksMisbehaviour::bad_version, true, malformed + "version 0x04, expected 0x05"},
      {"socks4 version", Mode::socks4, SocksMisbehaviour::bad_version, true, malformed + "version 0x04, expected 0x00"},
      {"socks5 half reply", Mode::socks5, SocksMisbehaviour::truncated_reply, true, closed},
      {"socks4 half reply", Mode::socks4, SocksMisbehaviour::truncated_reply, true, closed},
      {"socks5 address type", Mode::socks5, SocksMisbehaviour::bad_address_type, true, malformed + "address type 0x07"},
      {"socks5 reserved byte", Mode::socks5, SocksMisbehaviour::bad_reserved, true,
       malformed + "reserved byte 0x01, expected 0x00"},
      {"socks5 method", Mode::socks5, SocksMisbehaviour::unoffered_method, true,
       malformed + "login method 0x01, which was not offered"},
      // Closing at once may reach the client as an end of stream or a reset.
      {"socks5 closed at once", Mode::socks5, SocksMisbehaviour::close_at_once, true, "SOCKS proxy "},
      {"socks4 closed at once", Mode::socks4, SocksMisbehaviour::close_at_once, true, "SOCKS proxy "},
      {"socks5 to a socks4 proxy", Mode::socks5, SocksMisbehaviour::none, false, "SOCKS proxy "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SocksServerOptions o = options();
    o.misbehave = c.misbehave;
    o.accept_socks5 = c.proxy_speaks_socks5;
    SocksTestServer proxy(o);
    const std::string text = socks_error_of(io, connect_only(proxy_at(proxy, c.mode), kName, kNamePort));
    // Streaming the full text makes a prefix mismatch readable in the failure output.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  }
}

TEST_F(SocksClient, DestinationsTheProtocolCannotCarryAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char *label;
    Mode mode;
    std::string host;
    std::string user, password;
    std::string expected;
    size_t requests_seen;
  };
  // 255 is the most one length byte can express, which limits a SOCKS5 name and each SOCKS5 login
  // field. One byte more must be refused.
  const std::string longest(255, 'a');
  const std::vector<Case> cases = {
      {"name of 256 bytes", Mode::socks5, longest + "a", "", "", "host name too long", 0},
      {"socks4a name of 256 bytes", Mode::socks4, longest + "a", "", "", "host name too long", 0},
      {"name with NUL", Mode::socks5, std::string("wallet\0server", 13), "", "", "host name contains a NUL byte", 0},
      {"empty host", Mode::socks5, "", "", "", "no destination host", 0},
      {"socks4 IPv6", Mode::socks4, "::1", "", "", "a SOCKS4 proxy cannot reach IPv6 addresses", 0},
      {"socks4 0.0.0.7", Mode::socks4, "0.0.0.7", "", "", "a SOCKS4 proxy cannot reach 0.0.0.7", 0},
      {"socks5 user of 256 bytes", Mode::socks5, kName, longest + "u", "pw", "SOCKS5 user name and password", 0},
      {"socks5 password of 256 bytes", Mode::socks5, kName, "alice", longest + "p", "SOCKS5 user name and password", 0},
      {"socks4 user-id with NUL", Mode::socks4, kName, std::string("al\0ice", 6), "pw", "SOCKS4 user-id", 0},
      // The longest name still goes through (and is unknown to the proxy).
      {"name of 255 bytes", Mode::socks5, longest, "", "", "SOCKS5 proxy refused the connection: host unreachable", 1},
      {"socks4a name of 255 bytes", Mode::socks4, longest, "", "", "SOCKS4 proxy refused the connection", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    SocksTestServer proxy(options());
    const std::string text = socks_error_of(io, connect_only(proxy_at(proxy, c.mode, c.user, c.password), c.host, 443));
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    const std::vector<SocksRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), c.requests_seen);
    if (!seen.empty()) {
      // The 255-byte name must arrive whole, not truncated.
      EXPECT_EQ(seen[0].host, c.host);
    }
  }
}

// Runs only the handshake, on a socket the test connected itself, so the test can close that
// socket from outside while the handshake waits.
asio::awaitable<bool> handshake_on(tcp::socket &socket, SocksProxy proxy) {
  co_await socks_handshake(socket, proxy, kName, kNamePort);
  co_return true;
}

void close_after(asio::io_context &io, tcp::socket &socket, std::chrono::milliseconds delay) {
  // The handler holds its own copy of the shared_ptr, so the timer lives until it fires even
  // though nothing else keeps it. The socket must outlive the wait.
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  // The error code is ignored. Closing the socket makes its pending read finish with
  // operation_aborted.
  timer->async_wait([timer, &socket](boost::system::error_code) { socket.close(); });
}

asio::awaitable<int> connect_or_time_out(SocksProxy proxy, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // With the awaitable operators, `||` completes on whichever side finishes first and cancels the
  // other. The result is a variant where index 0 is the connect and index 1 is the timer.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto winner = co_await (connect_only(proxy, kName, kNamePort) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(winner.index());
}

// A proxy that never answers must not hold the wallet: the caller's own timer ends it,
// by closing the socket or through the coroutine's cancellation.
TEST_F(SocksClient, CancellationEndsAHandshakeThatGetsNoAnswer) {
  for (Mode mode : {Mode::socks5, Mode::socks4}) {
    SCOPED_TRACE(mode == Mode::socks5 ? "socks5" : "socks4");
    SocksServerOptions o = options();
    o.misbehave = SocksMisbehaviour::silent;
    SocksTestServer proxy(o);

    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port()));
    close_after(io, socket, 100ms);
    try {
      // The proxy is silent, so the handshake can only end through the close that close_after
      // schedules 100 ms later.
      run(io, handshake_on(socket, proxy_at(proxy, mode)));
      ADD_FAILURE() << "the handshake finished";
    } catch (const boost::system::system_error &e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    // Index 1: the timer won and the connect was cancelled. This shows the handshake gives way to
    // coroutine cancellation even with no socket close.
    EXPECT_EQ(run(io, connect_or_time_out(proxy_at(proxy, mode), 100ms)), 1);
  }
}

TEST_F(SocksClient, ProxyThatIsNotThereFailsWithItsAddress) {
  uint16_t unused = 0;
  {
    // Binds a free port and releases it at the end of the block, giving a port that should have no
    // listener.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    unused = probe.local_endpoint().port();
  }
  // The mode is left at its default. Only the connection to the proxy is under test.
  SocksProxy proxy{.host = "127.0.0.1", .port = unused};
  const std::string text = socks_error_of(io, connect_only(proxy, kName, kNamePort));
  const std::string expected = "cannot connect to the SOCKS proxy 127.0.0.1:" + std::to_string(unused) + ": ";
  EXPECT_EQ(text.substr(0, expected.size()), expected) << text;

  // An empty host is refused before any connect, with its own text.
  proxy.host = "";
  EXPECT_EQ(socks_error_of(io, connect_only(proxy, kName, kNamePort)), "no SOCKS proxy host set");
}

// Whether the connection ends (closed or reset) without a byte from the other side.
asio::awaitable<bool> greet_then_wait_for_end(tcp::socket &socket) {
  // SOCKS5 version, one method, no authentication. as_tuple keeps a write to an already closed
  // connection from throwing.
  const std::array<uint8_t, 3> greeting{0x05, 0x01, 0x00};
  co_await asio::async_write(socket, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
  std::array<uint8_t, 16> sink;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  // True only for an error with no bytes read, meaning the stop closed the connection before the
  // silent proxy could send anything.
  co_return ec && n == 0;
}

TEST(SocksTestProxy, StopClosesHeldConnectionsAndTheListener) {
  asio::io_context io;
  SocksTestServer proxy(SocksServerOptions{.misbehave = SocksMisbehaviour::silent});
  const tcp::endpoint where(asio::ip::address_v4::loopback(), proxy.port());
  tcp::socket held(io);
  held.connect(where);
  // Without stop, the silent proxy would hold this connection open until the test's limit.
  proxy.stop();
  EXPECT_TRUE(run(io, greet_then_wait_for_end(held)));

  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(where, ec);
  // The listener must be gone too, so a new connect is refused rather than accepted and left
  // waiting.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace halvoren
