// Sessions with a real index server: the local regtest network, over TCP, TLS and a
// SOCKS proxy, with its fault switches for the server's misdeeds.
#include <gtest/gtest.h>


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/network/chain_fixtures.h"
#include "core/network/notification_session.h"
#include "regtest/network.h"
#include "support/socks_server.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Named, not braced in place: g++ 12 cannot take a braced list inside a co_await.
const json::Array kVersionArgs{"test", "1.4.2"};
const json::Array kNoArgs{};

// Each test starts its own regtest network with 5 blocks. state_ is a snapshot taken right after
// start, and tcp() and ssl() read the first server's ports from it; anything changed later must be
// read from network_->state().
class SessionWithRegtest : public ::testing::Test {
 public:
  // Runs once, before the suite's first test.
  static void SetUpTestSuite() { chain_test::load_x11(); }
  void SetUp() override {
    regtest::NetworkOptions o;
    o.initial_blocks = 5;
    o.control = false;
    network_ = std::make_unique<regtest::RegtestNetwork>(o);
    network_->start();
    state_ = network_->state();
  }
  uint16_t tcp() const { return static_cast<uint16_t>(state_.at("servers").at(0).at("tcp_port").as_int()); }
  uint16_t ssl() const { return static_cast<uint16_t>(state_.at("servers").at(0).at("ssl_port").as_int()); }

  // Bodies are named coroutines: g++ 12 warns wrongly about the frames of coroutine lambdas.
  void run(asio::awaitable<void> body) { testing::run_coroutine(io_, std::move(body), std::chrono::seconds(60)); }
  asio::awaitable<std::shared_ptr<NotificationSession>> open_tcp(SessionOptions o = {}) {
    co_return co_await NotificationSession::open("127.0.0.1", tcp(), std::move(o));
  }
  // Builds a TLS client context that checks the peer's chain against the given PEM, the only
  // authority added here, so a handshake with a certificate outside it fails.
  std::shared_ptr<asio::ssl::context> trusting(const std::string &pem) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    ctx->add_certificate_authority(asio::buffer(pem));
    return ctx;
  }

  asio::io_context io_;
  std::unique_ptr<regtest::RegtestNetwork> network_;
  json::Value state_;
};

// The first tip is height 5, the initial blocks, and mining one pushes 6. A late subscriber is
// answered from the cached tip within 1 s even while every method is stalled. An unknown method
// comes back as RPCError -32601 and leaves the session open.
asio::awaitable<void> requestsAndSubscriptionsWithTheirCache(SessionWithRegtest &t) {
    auto s = co_await t.open_tcp();
    const json::Value version = co_await s->send_request("server.version", kVersionArgs);
    EXPECT_EQ(version.at(1).as_string(), "1.4.2");
    auto tips = std::make_shared<NotificationSession::Queue>(t.io_.get_executor());
    co_await s->subscribe("blockchain.headers.subscribe", kNoArgs, tips);
    auto first = co_await tips->get(10s);
    EXPECT_EQ(first->at(0).at("height").as_int(), 5);
    t.network_->mine(1);
    auto next = co_await tips->get(10s);
    EXPECT_TRUE(next);
    if (next) {
      EXPECT_EQ(next->at(0).at("height").as_int(), 6);
    }
    // A second subscriber gets the cached tip at once, with no request.
    auto late = std::make_shared<NotificationSession::Queue>(t.io_.get_executor());
    t.network_->control("fault", {0, "stall", json::Object{{"method", "*"}, {"on", true}}});
    co_await s->subscribe("blockchain.headers.subscribe", kNoArgs, late);
    EXPECT_EQ((co_await late->get(1s))->at(0).at("height").as_int(), 6);
    t.network_->control("clear_faults", {0});
    try {
      co_await s->send_request("no.such.method");
      ADD_FAILURE() << "no error";
    } catch (const RPCError &e) {
      EXPECT_EQ(e.code(), -32601);
    }
    EXPECT_FALSE(s->is_closing());
    s->close();
    co_await s->wait_closed();
}

TEST_F(SessionWithRegtest, RequestsAndSubscriptionsWithTheirCache) {
  run(requestsAndSubscriptionsWithTheirCache(*this));
}

asio::awaitable<void> timeOutsAndMisbehavingServersEndAsTheyShould(SessionWithRegtest &t) {
    auto s = co_await t.open_tcp();
    t.network_->control("fault", {0, "stall", json::Object{{"method", "server.banner"}, {"on", true}}});
    try {
      // With only server.banner stalled, a 200 ms limit throws RequestTimedOut, while other
      // methods are still answered.
      co_await s->send_request("server.banner", kNoArgs, 200ms);
      ADD_FAILURE() << "no time-out";
    } catch (const RequestTimedOut &) {
    }
    EXPECT_TRUE((co_await s->send_request("server.ping")).is_null());  // still serving

    // A reply past the incoming limit ends the session while it is still arriving.
    t.network_->control("fault", {0, "overlong_reply", 3000000});
    SessionOptions small;
    // This session's incoming limit is lowered to 100000 so the faulted reply exceeds it. The
    // session ends with that reason, and the pending request fails as GracefulDisconnect.
    small.max_incoming_message = 100000;
    auto big = co_await t.open_tcp(small);
    try {
      co_await big->send_request("server.ping", kNoArgs, 10s);
      ADD_FAILURE() << "an over-long reply was taken";
    } catch (const GracefulDisconnect &) {
    }
    EXPECT_EQ(big->close_reason(), "incoming message too large");
    t.network_->control("clear_faults", {0});

    // A request from the server ends the session.
    t.network_->control("fault", {0, "unsolicited_request", true});
    // After version the server sends a request rather than a notification. The session closes by
    // itself, and wait_closed returns once it has.
    auto u = co_await t.open_tcp();
    co_await u->send_request("server.version", kVersionArgs);
    co_await u->wait_closed();
    EXPECT_EQ(u->close_reason(), "unexpected request. not a notification");
    t.network_->control("clear_faults", {0});

    // Pending requests fail when the session is closed.
    t.network_->control("fault", {0, "stall", json::Object{{"method", "server.banner"}, {"on", true}}});
    auto v = co_await t.open_tcp();
    asio::steady_timer later(t.io_);
    later.expires_after(100ms);
    // The handler holds a copy of the shared_ptr, so the session lives until it runs. Closing at
    // 100 ms fails the stalled request, which still had 10 s left, with GracefulDisconnect.
    later.async_wait([session = v](auto) { session->close("closed by the test"); });
    try {
      co_await v->send_request("server.banner", kNoArgs, 10s);
      ADD_FAILURE() << "the request outlived its session";
    } catch (const GracefulDisconnect &) {
    }
}

TEST_F(SessionWithRegtest, TimeOutsAndMisbehavingServersEndAsTheyShould) {
  run(timeOutsAndMisbehavingServersEndAsTheyShould(*this));
}

// The first open trusts the network's certificate and checks the host 127.0.0.1. new_certificate
// returns a fingerprint that differs from the stored one. After it, the same options still trust
// only the old PEM, so the handshake throws system_error.
asio::awaitable<void> tlsTrustsOnlyWhatItIsToldAndChecksTheHost(SessionWithRegtest &t) {
    SessionOptions o;
    o.tls = t.trusting(t.state_.at("certificate_pem").as_string());
    o.verify_host = true;
    auto s = co_await NotificationSession::open("127.0.0.1", t.ssl(), o);
    EXPECT_EQ((co_await s->send_request("server.version", kVersionArgs)).at(1).as_string(), "1.4.2");
    EXPECT_TRUE(s->peer_certificate_der());
    EXPECT_EQ(s->remote_ip(), "127.0.0.1");

    // Another certificate is not trusted; a host the certificate does not name is refused.
    const std::string other = t.network_->control("new_certificate", {}).as_string();
    EXPECT_NE(other, t.state_.at("certificate_sha256").as_string());
    bool refused = false;
    try {
      co_await NotificationSession::open("127.0.0.1", t.ssl(), o);
    } catch (const boost::system::system_error &) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // Reached under a name the certificate does not give (through a proxy that maps the
    // name to the server), the host check refuses it; without the check it is accepted.
    testing::SocksServerOptions po;
    // The proxy maps this name to the server's TLS port, so the chain is trusted but does not name
    // the host that was asked for.
    po.names = {{"elsewhere.invalid", t.ssl()}};
    testing::SocksTestServer proxy(po);
    SessionOptions named;
    // Read afresh: state_ still holds the PEM from before new_certificate.
    named.tls = t.trusting(t.network_->state().at("certificate_pem").as_string());
    named.proxy = SocksProxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy.port(), "", ""};
    named.verify_host = true;
    refused = false;
    try {
      co_await NotificationSession::open("elsewhere.invalid", 50002, named);
    } catch (const boost::system::system_error &) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // Without the host check only the chain is checked, and the session works.
    named.verify_host = false;
    auto pinned = co_await NotificationSession::open("elsewhere.invalid", 50002, named);
    EXPECT_TRUE((co_await pinned->send_request("server.ping")).is_null());
}

TEST_F(SessionWithRegtest, TlsTrustsOnlyWhatItIsToldAndChecksTheHost) {
  run(tlsTrustsOnlyWhatItIsToldAndChecksTheHost(*this));
}

asio::awaitable<void> aProxyCarriesTheSessionAndSeesOnlyTheName(uint16_t proxy_port) {
    SessionOptions o;
    o.proxy = SocksProxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy_port, "", ""};
    // The .invalid name cannot be resolved locally, so the session reaches the server only if the
    // proxy resolves it.
    auto s = co_await NotificationSession::open("index.regtest.invalid", 50001, o);
    EXPECT_EQ((co_await s->send_request("server.version", kVersionArgs)).at(1).as_string(), "1.4.2");
    s->close();
}

TEST_F(SessionWithRegtest, AProxyCarriesTheSessionAndSeesOnlyTheName) {
  testing::SocksServerOptions po;
  po.names = {{"index.regtest.invalid", tcp()}};
  testing::SocksTestServer proxy(po);
  run(aProxyCarriesTheSessionAndSeesOnlyTheName(proxy.port()));
  // Exactly one proxy request, made by name rather than by address: the client handed the name to
  // the proxy instead of resolving it.
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, "index.regtest.invalid");
  EXPECT_EQ(seen[0].kind, testing::SocksRequest::Kind::name);
}

asio::awaitable<void> nothingListeningIsAConnectError(uint16_t port) {
    try {
      co_await NotificationSession::open("127.0.0.1", port, SessionOptions());
      ADD_FAILURE() << "connected to nothing";
    } catch (const ConnectError &) {
    }
}

TEST_F(SessionWithRegtest, NothingListeningIsAConnectError) {
  // The port is read before stop, so the test dials the same port with nothing listening.
  const uint16_t port = tcp();
  network_->stop();
  run(nothingListeningIsAConnectError(port));
}

}  // namespace
}  // namespace halvoren
