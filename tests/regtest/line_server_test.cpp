/*
 * Tests LineServer, which reads newline-framed lines over plain TCP or TLS and serves them on an
 * io thread, and the self-signed TlsIdentity it uses. The fixture installs handlers that record
 * every on_open, on_line and on_close per session id, and echo each line as "got:" plus the line,
 * except for the command words close, stop, burst N and flood that drive the server. TearDown
 * destroys the server on the io thread, requires the io_context to run out of work, and checks
 * that every session saw on_open first and exactly one on_close last. Client is a blocking
 * counterpart whose Watchdog shuts its socket after 30 s, so a hanging server fails a test instead
 * of stalling it. The certificate tests parse the PEM with OpenSSL.
 */
#include "regtest/line_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "regtest/tls_identity.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren::regtest {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Limit for callbacks, futures and conditions to happen; the blocking client has the longer
// kClientLimit.
constexpr auto kWait = 10s;
constexpr auto kClientLimit = 30s;

// Shuts a descriptor down when a blocking call on it takes too long, so that a broken
// server fails the test instead of hanging it.
class Watchdog {
 public:
  // The thread waits until the destructor sets done_; if kClientLimit passes first, it records
  // that it fired and shuts the socket down both ways, so a blocked read or write returns with an
  // error.
  explicit Watchdog(int fd)
      : thread_([this, fd] {
          std::unique_lock lock(mutex_);
          // The predicate also covers done_ being set before the wait starts and spurious wakeups.
          if (!cv_.wait_for(lock, kClientLimit, [this] { return done_; })) {
            fired_ = true;
            ::shutdown(fd, SHUT_RDWR);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the notify cannot fall between the thread's check and its wait.
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A blocking client; with a pinned certificate it speaks TLS and trusts only that one.
class Client {
 public:
  explicit Client(uint16_t port, const std::string *pinned_pem = nullptr)
      : tls_(pinned_pem != nullptr), ctx_(context(pinned_pem)), stream_(io_, ctx_) {
    // Connects over loopback only; the TLS handshake, if any, is left to handshake().
    socket().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket().set_option(tcp::no_delay(true));
    // Started after connect, so it covers the handshake and every later read and write.
    watchdog_.emplace(socket().native_handle());
  }

  boost::system::error_code handshake() {
    boost::system::error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    // An empty error code means success, so tests write ASSERT_FALSE(handshake()).
    return ec;
  }

  // Why OpenSSL accepted or refused the server's certificate.
  long verify_result() { return SSL_get_verify_result(stream_.native_handle()); }

  bool write(const std::string &bytes) {
    boost::system::error_code ec;
    // with_stream picks the TLS stream or the bare socket depending on how the client was made.
    with_stream([&](auto &s) { return asio::write(s, asio::buffer(bytes), ec); });
    return !ec;
  }

  // The next line without its "\n"; nothing at the end of the stream.
  std::optional<std::string> read_line() {
    boost::system::error_code ec;
    const size_t n =
        with_stream([&](auto &s) { return asio::read_until(s, asio::dynamic_buffer(buffer_), '\n', ec); });
    // Any error gives nullopt: end of stream, reset, or the watchdog's shutdown.
    if (ec) return std::nullopt;
    // Drops only the '\n': for "x\r\n" n is 3 and the line is "x\r"; the server's replies carry no
    // CR.
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    return line;
  }

  // Reads what is left; true when the server ended the stream (not the watchdog).
  bool reaches_end() {
    // Drains up to 100000 lines; a false result means the watchdog had to cut the connection.
    for (int i = 0; i < 100000 && read_line(); ++i) {
    }
    return !watchdog_->fired();
  }

  // Nothing arrives within `wait` (plain TCP only).
  bool quiet_for(std::chrono::milliseconds wait) {
    // Bytes already buffered count as arrived; poll returns 0 only when the wait times out with
    // nothing readable.
    if (!buffer_.empty()) return false;
    pollfd p{socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  // Drops the connection with a reset instead of an orderly close.
  void reset() {
    // Lingering with a zero timeout makes the close send a reset instead of a normal shutdown.
    socket().set_option(asio::socket_base::linger(true, 0));
    close();
  }
  void close() {
    // The watchdog is joined first, so its shutdown cannot hit a descriptor number reused after
    // close.
    watchdog_.reset();
    boost::system::error_code ignored;
    socket().close(ignored);
  }

 private:
  // Complete before the stream exists: the stream copies the verification settings.
  static ssl::context context(const std::string *pinned_pem) {
    ssl::context ctx(ssl::context::tls_client);
    if (pinned_pem) {
      ctx.set_verify_mode(ssl::verify_peer);
      ctx.add_certificate_authority(asio::buffer(*pinned_pem));
      ctx.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    }
    return ctx;
  }
  tcp::socket &socket() { return stream_.next_layer(); }
  template <typename F>
  size_t with_stream(F &&f) {
    // Both branches must return size_t: the write lambda returns bytes written, the read lambda
    // the line length.
    return tls_ ? f(stream_) : f(stream_.next_layer());
  }

  bool tls_;
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  std::string buffer_;
  std::optional<Watchdog> watchdog_;  // last: stops before the socket goes
};

// Polls every 5 ms up to kWait, then checks once more so a condition that becomes true at the
// deadline still counts.
bool eventually(const std::function<bool()> &condition) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A server on its own io thread with an echo handler that records every callback.
class LineServerTest : public ::testing::Test {
 protected:
  // A null TLS context gives a plain TCP server; max_line is the longest line a client may send.
  void start(size_t max_line = 1024, std::shared_ptr<ssl::context> tls = nullptr) {
    LineHandlers handlers;
    handlers.on_open = [this](const std::shared_ptr<LineSession> &s) { record(s->id(), 'o', ""); };
    handlers.on_line = [this](const std::shared_ptr<LineSession> &s, std::string line) {
      record(s->id(), 'l', line);
      respond(s, line);
    };
    handlers.on_close = [this](const std::shared_ptr<LineSession> &s) {
      // By the time on_close runs the session must already report itself closed.
      EXPECT_FALSE(s->is_open());
      record(s->id(), 'c', "");
    };
    server_ = std::make_unique<LineServer>(io_, std::move(handlers), max_line, std::move(tls));
    // Port 0 lets the system pick a free port; listen returns the port actually bound.
    port_ = server_->listen("127.0.0.1", 0);
    // run() returns only once no work remains, which work_ prevents until TearDown releases it;
    // ran_out_ then tells TearDown the loop ended.
    thread_ = std::thread([this] {
      io_.run();
      ran_out_.set_value();
    });
  }

  void TearDown() override {
    // A test that never started a server has nothing to tear down.
    if (!thread_.joinable()) return;
    // The server is destroyed on the io thread, where its sessions and handlers run.
    on_io([this] { server_.reset(); });
    // With the work guard gone, run() can return once the server leaves nothing pending.
    work_.reset();
    // With the server gone nothing may keep the io_context busy.
    auto finished = ran_out_.get_future();
    if (finished.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "io_context still busy after the server was destroyed";
      // Stopping the loop lets the join below finish even though the check failed.
      io_.stop();
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    // Each session must have opened first, closed last, and closed exactly once.
    for (const auto &[id, kinds] : events_) {
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.front().first, 'o') << "session " << id;
      EXPECT_EQ(kinds.back().first, 'c') << "session " << id << ": callback after on_close";
      EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](auto &e) { return e.first == 'c'; }), 1)
          << "session " << id;
    }
  }

  void respond(const std::shared_ptr<LineSession> &s, const std::string &line) {
    if (line == "close") {
      // "bye" is queued before close() and must arrive; "after close" is queued after and must
      // not.
      s->send_line("bye");
      s->close();
      s->send_line("after close");
    } else if (line == "stop") {
      server_->stop();
    } else if (line.rfind("burst ", 0) == 0) {
      const int n = std::stoi(line.substr(6));
      // Each reply is the index, a colon and 1000 bytes, so order and completeness can be checked
      // per line.
      for (int i = 0; i < n; ++i) s->send_line(std::to_string(i) + ":" + std::string(1000, 'b'));
    } else if (line == "flood") {
      // Eight lines of 1 MiB each: 8 MiB queued per request.
      for (int i = 0; i < 8; ++i) s->send_line(std::string(size_t{1} << 20, 'f'));
    } else {
      s->send_line("got:" + line);
    }
  }

  void record(uint64_t id, char kind, const std::string &line) {
    std::lock_guard lock(mutex_);
    events_[id].emplace_back(kind, line);
    // opened_ keeps the order of opening so next_opened() can hand the ids out one by one.
    if (kind == 'o') opened_.push_back(id);
    cv_.notify_all();
  }

  // Runs `f` on the io thread and waits for it.
  template <typename F>
  auto on_io(F f) -> decltype(f()) {
    // The task lives on this stack and the posted lambda refers to it, so the process aborts
    // rather than return while the io thread might still run it.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    if (result.wait_for(kWait) != std::future_status::ready) {
      std::fprintf(stderr, "io thread stuck\n");
      std::abort();
    }
    // get() also rethrows any exception thrown by f on the io thread.
    return result.get();
  }

  // Id of the next session to reach on_open, in order of opening.
  uint64_t next_opened() {
    std::unique_lock lock(mutex_);
    // taken_ counts the ids handed out already; each call takes the next one and returns 0 after a
    // timeout.
    const bool ok = cv_.wait_for(lock, kWait, [this] { return opened_.size() > taken_; });
    if (!ok) {
      ADD_FAILURE() << "no session opened";
      return 0;
    }
    return opened_[taken_++];
  }

  int count(uint64_t id, char kind) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto &e : events_[id]) n += e.first == kind;
    return n;
  }
  bool wait_closed(uint64_t id) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto &e : events_[id])
        if (e.first == 'c') return true;
      return false;
    });
  }
  std::vector<std::string> lines_of(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto &e : events_[id])
      if (e.first == 'l') out.push_back(e.second);
    return out;
  }
  size_t session_count() {
    // Read on the io thread, where the server keeps its sessions.
    return on_io([this] { return server_->session_count(); });
  }
  // A client that is still served normally.
  static void expect_served(Client &c, const std::string &what) {
    ASSERT_TRUE(c.write(what + "\n"));
    EXPECT_EQ(c.read_line(), "got:" + what);
  }

  const TlsIdentity &identity() {
    // Made once per test and reused, so the server and its pinning clients share one certificate.
    if (!identity_) identity_ = TlsIdentity::make_self_signed();
    return *identity_;
  }

  asio::io_context io_;
  // Keeps run() from returning while the server is idle between client connections.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::promise<void> ran_out_;
  std::thread thread_;
  std::unique_ptr<LineServer> server_;
  uint16_t port_ = 0;
  std::optional<TlsIdentity> identity_;

  std::mutex mutex_;
  std::condition_variable cv_;
  // Per session id, its callbacks in order: 'o' for open, 'l' with the line, 'c' for close.
  std::map<uint64_t, std::vector<std::pair<char, std::string>>> events_;
  std::vector<uint64_t> opened_;
  size_t taken_ = 0;
};

// The same behaviour over plain TCP and over TLS.
class EitherTransport : public LineServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void start_server(size_t max_line = 1024) { start(max_line, tls() ? identity().server_context() : nullptr); }
  std::unique_ptr<Client> connect() {
    // Uses identity_ directly, so start_server() must have run first, since it creates the
    // identity in TLS mode.
    auto c = std::make_unique<Client>(port_, tls() ? &identity_->certificate_pem : nullptr);
    if (tls()) {
      // The handshake must succeed before the connection counts as served.
      EXPECT_FALSE(c->handshake());
    }
    return c;
  }
};

// false names the run Tcp, true names it Tls.
INSTANTIATE_TEST_SUITE_P(Transports, EitherTransport, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tls" : "Tcp"; });

struct Step {
  // Written in a single call.
  std::string bytes;
  std::vector<std::string> replies;  // what this write completes
};
struct FramingCase {
  const char *name;
  std::vector<Step> steps;
};

TEST_P(EitherTransport, LinesAreDeliveredWholeAndInOrder) {
  const std::vector<FramingCase> cases = {
      {"split across writes", {{"hel", {}}, {"lo", {}}, {"\n", {"got:hello"}}}},
      {"several in one write", {{"a\nb\nc\n", {"got:a", "got:b", "got:c"}}}},
      {"complete and partial in one write", {{"one\ntw", {"got:one"}}, {"o\n", {"got:two"}}}},
      {"crlf", {{"x\r\ny\r\n", {"got:x", "got:y"}}}},
      {"cr and lf in separate writes", {{"z\r", {}}, {"\n", {"got:z"}}}},
      {"inner cr kept", {{"a\rb\n", {"got:a\rb"}}}},
      {"only the last cr dropped", {{"q\r\r\n", {"got:q\r"}}}},
      {"empty lines", {{"\n\r\n", {"got:", "got:"}}}},
  };
  start_server();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    const uint64_t id = next_opened();
    std::vector<std::string> sent;
    for (const auto &step : c.steps) {
      ASSERT_TRUE(client->write(step.bytes));
      // Only over TCP can silence be checked; a partial line must get no reply within 50 ms.
      if (step.replies.empty() && !tls()) {
        EXPECT_TRUE(client->quiet_for(50ms)) << "partial line answered";
      }
      for (const auto &r : step.replies) {
        EXPECT_EQ(client->read_line(), r);
        // Strips "got:" to recover the line the server should have recorded.
        sent.push_back(r.substr(4));
      }
    }
    // Nothing extra was delivered before this.
    expect_served(*client, "end");
    sent.push_back("end");
    EXPECT_EQ(lines_of(id), sent);
  }
}

TEST_P(EitherTransport, RepliesKeepTheirOrderAndCloseFlushesFirst) {
  start_server();
  auto client = connect();
  // All three requests in one write: 3000 replies of 1006 bytes each are queued before "last" and
  // "close" are answered.
  ASSERT_TRUE(client->write("burst 3000\nlast\nclose\n"));
  for (int i = 0; i < 3000; ++i) {
    auto line = client->read_line();
    ASSERT_TRUE(line);
    ASSERT_EQ(*line, std::to_string(i) + ":" + std::string(1000, 'b'));
  }
  EXPECT_EQ(client->read_line(), "got:last");
  EXPECT_EQ(client->read_line(), "bye");
  EXPECT_EQ(client->read_line(), std::nullopt) << "a line queued after close() was sent";
  // The only session in this test, so it is the first one opened.
  const uint64_t id = next_opened();
  EXPECT_TRUE(wait_closed(id));
  EXPECT_TRUE(eventually([&] { return session_count() == 0; }));
}

struct LongLineCase {
  const char *name;
  std::vector<std::string> writes;
  std::vector<std::string> replies;  // before the outcome below
  bool dropped;
};

TEST_P(EitherTransport, OverLongLineDropsOnlyThatClient) {
  // 16 bytes, also used as the server's line limit.
  const std::string limit(16, 'a');
  const std::vector<LongLineCase> cases = {
      {"at the limit", {limit + "\n"}, {"got:" + limit}, false},
      {"at the limit with crlf", {limit + "\r\n"}, {"got:" + limit}, false},
      {"cr waiting for its lf", {limit + "\r", "\n"}, {"got:" + limit}, false},
      {"one past the limit", {limit + "a\n"}, {}, true},
      {"growing without a line break", {limit.substr(0, 10), limit.substr(0, 7)}, {}, true},
      {"earlier lines still answered", {"ok\n" + limit + limit}, {"got:ok"}, true},
  };
  // The limit counts the line itself: per the cases above, a trailing CR is not counted, and 17
  // bytes without a newline already exceed it.
  start_server(limit.size());
  auto other = connect();
  const uint64_t other_id = next_opened();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    const uint64_t id = next_opened();
    for (const auto &w : c.writes) ASSERT_TRUE(client->write(w));
    for (const auto &r : c.replies) EXPECT_EQ(client->read_line(), r);
    if (c.dropped) {
      EXPECT_TRUE(client->reaches_end());
      EXPECT_TRUE(wait_closed(id));
      // Nothing over the limit may reach on_line before the session is dropped.
      for (const auto &line : lines_of(id)) EXPECT_LE(line.size(), limit.size());
    } else {
      expect_served(*client, "still here");
      EXPECT_EQ(count(id, 'c'), 0);
    }
    // After every case the untouched client is still answered, and it is never closed.
    expect_served(*other, "other");
  }
  EXPECT_EQ(count(other_id, 'c'), 0);
}

struct ExitCase {
  const char *name;
  std::function<void(Client &)> leave;
};

TEST_P(EitherTransport, ClientLeavingAbruptlyDisturbsNoOne) {
  const std::vector<ExitCase> cases = {
      {"closes mid-line", [](Client &c) { c.write("abc"); c.close(); }},
      {"closes right after a request", [](Client &c) { c.write("req\n"); c.close(); }},
      {"resets right after a request", [](Client &c) { c.write("req\n"); c.reset(); }},
      {"resets while replies are being written", [](Client &c) { c.write("burst 5000\n"); c.reset(); }},
      {"resets without a word", [](Client &c) { c.reset(); }},
  };
  start_server();
  auto other = connect();
  next_opened();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    const uint64_t id = next_opened();
    c.leave(*client);
    EXPECT_TRUE(wait_closed(id));
    // A line without its newline must never be delivered, even when the connection ends.
    for (const auto &line : lines_of(id)) EXPECT_NE(line, "abc") << "a partial line was delivered";
    expect_served(*other, "still served");
    // Only the other client's session remains once the leaving one is cleaned up.
    EXPECT_TRUE(eventually([&] { return session_count() == 1; }));
  }
}

TEST_F(LineServerTest, ClientThatDoesNotReadIsDroppedBeforeTheQueueGrowsUnbounded) {
  start();
  Client other(port_);
  next_opened();
  Client greedy(port_);
  const uint64_t id = next_opened();
  // Each request queues 8 MiB; far more than the socket buffers take in.
  for (int i = 0; i < 24 && greedy.write("flood\n"); ++i) {
    if (count(id, 'c') > 0) break;
  }
  EXPECT_TRUE(wait_closed(id));
  expect_served(other, "fine");
}

TEST_F(LineServerTest, StopClosesEverySessionAndTheListeningPort) {
  start();
  Client a(port_), b(port_);
  const uint64_t ida = next_opened(), idb = next_opened();
  expect_served(a, "x");
  // Runs on the io thread, so stop() and the checks happen with no other callback in between.
  on_io([&] {
    server_->stop();
    // on_close has run for each before stop() returns.
    EXPECT_EQ(count(ida, 'c'), 1);
    EXPECT_EQ(count(idb, 'c'), 1);
    EXPECT_EQ(server_->session_count(), 0u);
    // A second stop() on an already stopped server must be harmless.
    server_->stop();
  });
  EXPECT_TRUE(a.reaches_end());
  EXPECT_TRUE(b.reaches_end());

  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
  // The listening port is closed too, so a new connection is refused.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(LineServerTest, StopFromInsideAHandlerClosesTheCallerToo) {
  start();
  Client a(port_), b(port_);
  const uint64_t ida = next_opened(), idb = next_opened();
  // "never" follows "stop" in the same write and must not be delivered once the server is
  // stopping.
  ASSERT_TRUE(a.write("stop\nnever\n"));
  EXPECT_TRUE(a.reaches_end());
  EXPECT_TRUE(b.reaches_end());
  EXPECT_TRUE(wait_closed(ida));
  EXPECT_TRUE(wait_closed(idb));
  // Only "stop" was delivered to the calling session.
  EXPECT_EQ(lines_of(ida), std::vector<std::string>{"stop"});
}

TEST_F(LineServerTest, PortZeroTakesAFreePortThatCannotBeTakenTwice) {
  start();
  EXPECT_NE(port_, 0);
  EXPECT_EQ(on_io([this] { return server_->port(); }), port_);
  Client c(port_);
  expect_served(c, "hi");

  asio::io_context io;
  // A separate server on its own io_context that is never run, with empty handlers and a 100-byte
  // limit; only listen() is tested.
  LineServer second(io, {}, 100);
  EXPECT_THROW(second.listen("127.0.0.1", port_), boost::system::system_error);
}

// --- TLS ---------------------------------------------------------------------------

TEST_F(LineServerTest, TlsClientsMustPinTheServedCertificate) {
  start(1024, identity().server_context());
  const auto stranger = TlsIdentity::make_self_signed();

  Client pinned(port_, &identity().certificate_pem);
  ASSERT_FALSE(pinned.handshake());
  EXPECT_EQ(pinned.verify_result(), X509_V_OK);
  // on_open follows a successful handshake, so the session id is taken only now.
  next_opened();
  expect_served(pinned, "secret");

  Client wrong(port_, &stranger.certificate_pem);
  const auto ec = wrong.handshake();
  EXPECT_TRUE(ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  // The handshake fails in the TLS layer because the served certificate is not the pinned one.
  EXPECT_NE(wrong.verify_result(), X509_V_OK);

  // Not TLS at all: dropped without ever being a session.
  Client plain(port_);
  ASSERT_TRUE(plain.write("hello\n"));
  EXPECT_TRUE(plain.reaches_end());

  // Only the pinned client's session is left.
  EXPECT_TRUE(eventually([&] { return session_count() == 1; }));
  expect_served(pinned, "again");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(opened_.size(), 1u) << "a failed handshake reached on_open";
}

TEST_F(LineServerTest, NewTlsContextServesOnlyNewConnections) {
  start(1024, identity().server_context());
  Client before(port_, &identity().certificate_pem);
  ASSERT_FALSE(before.handshake());
  next_opened();

  const auto renewed = TlsIdentity::make_self_signed();
  // Swapped on the io thread; it applies only to connections accepted afterwards.
  on_io([&] { server_->set_tls_context(renewed.server_context()); });

  Client old_pin(port_, &identity().certificate_pem);
  // The old pin no longer matches new connections, so the handshake fails.
  EXPECT_TRUE(old_pin.handshake());
  Client new_pin(port_, &renewed.certificate_pem);
  EXPECT_FALSE(new_pin.handshake());
  next_opened();
  expect_served(new_pin, "new");
  // The session opened before the swap still works on its old certificate.
  expect_served(before, "old");
}

TEST_F(LineServerTest, ExpiredCertificateIsRefusedByAPinningClient) {
  const auto now = std::chrono::system_clock::now();
  // Valid from 48 hours ago until 24 hours ago, so it has already expired.
  const auto expired = TlsIdentity::make_self_signed(now - 48h, now - 24h);
  start(1024, expired.server_context());
  Client c(port_, &expired.certificate_pem);
  EXPECT_TRUE(c.handshake());
  // The pinned certificate matches, yet verification fails on its dates alone.
  EXPECT_EQ(c.verify_result(), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(LineServerTest, OpensslCommandLineClientVerifiesAndTalks) {
  // Skipped when the openssl command is not on the PATH.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  start(1024, identity().server_context());
  testing::TempDir dir;
  const auto good = dir.path() / "good.pem";
  const auto bad = dir.path() / "bad.pem";
  testing::put(good, identity().certificate_pem);
  testing::put(bad, TlsIdentity::make_self_signed().certificate_pem);

  struct Run {
    std::filesystem::path ca;
    bool succeeds;
  };
  for (const auto &[ca, succeeds] : {Run{good, true}, Run{bad, false}}) {
    SCOPED_TRACE(ca.filename().string());
    // "close" makes the server say "bye" and end the session; -ign_eof keeps s_client reading
    // after its input ends, -verify_return_error stops on a failed verification, timeout bounds
    // the run, and 2>&1 captures its diagnostics.
    const std::string command = "printf 'hello\\nclose\\n' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                std::to_string(port_) + " -CAfile " + ca.string() +
                                " -verify_return_error -verify_ip 127.0.0.1 -ign_eof 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    // pclose gives the command's exit status; nonzero means timeout or a failed verification.
    const int status = ::pclose(pipe);
    if (succeeds) {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
      EXPECT_NE(out.find("bye"), std::string::npos) << out;
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    } else {
      EXPECT_NE(status, 0) << out;
      EXPECT_EQ(out.find("got:hello"), std::string::npos) << out;
    }
  }
}

// --- The certificate ------------------------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse(const std::string &pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  // A null pointer when the PEM does not hold a readable certificate.
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The DER bytes inside the PEM armour, decoded without parsing the certificate.
std::string der_of(const std::string &pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char *data = nullptr;
  long len = 0;
  // Decodes the first PEM block as raw bytes; on failure returns empty.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return {};
  std::string der(reinterpret_cast<char *>(data), static_cast<size_t>(len));
  // A block of any other type, such as a key, also gives an empty result.
  const bool is_cert = std::string(name) == "CERTIFICATE";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return is_cert ? der : std::string();
}

std::string sha256_hex(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string out;
  char two[3];
  // Two lowercase hex digits per byte: SHA-256's 32 bytes give 64 characters.
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    out += two;
  }
  return out;
}

TEST(TlsIdentity, CertificateIsASelfSignedLeafForTheLoopback) {
  const auto id = TlsIdentity::make_self_signed();
  auto cert = parse(id.certificate_pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "127.0.0.1");
  // Subject and issuer are equal, as in a self-signed certificate.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // 0 means the certificate is not a CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  EVP_PKEY *key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  // Verifying with its own public key proves it signed itself.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), &BN_free);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  // A positive serial with at least 120 significant bits.
  EXPECT_GE(BN_num_bits(serial.get()), 120);

  // The validity window includes the current time.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(id.private_key_pem.data(), static_cast<int>(id.private_key_pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_TRUE(priv);
  // The private key in the identity matches the certificate's public key.
  EXPECT_EQ(X509_check_private_key(cert.get(), priv.get()), 1);

  const auto another = TlsIdentity::make_self_signed();
  // Each call makes a new key and certificate.
  EXPECT_NE(another.fingerprint_sha256, id.fingerprint_sha256);
  EXPECT_NE(another.private_key_pem, id.private_key_pem);
}

TEST(TlsIdentity, FingerprintIsTheSha256OfTheDer) {
  const auto id = TlsIdentity::make_self_signed();
  const std::string der = der_of(id.certificate_pem);
  ASSERT_FALSE(der.empty());
  // The fingerprint is the lowercase SHA-256 hex of the DER bytes, not of the PEM text.
  EXPECT_EQ(id.fingerprint_sha256, sha256_hex(der));
  EXPECT_EQ(id.fingerprint_sha256.size(), 64u);
}

TEST(TlsIdentity, WindowInThePastMakesAnExpiredCertificate) {
  const auto now = std::chrono::system_clock::now();
  const auto id = TlsIdentity::make_self_signed(now - 48h, now - 24h);
  auto cert = parse(id.certificate_pem);
  ASSERT_TRUE(cert);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 0);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  // The 24-hour window is exactly one day and zero seconds.
  EXPECT_EQ(days, 1);
  EXPECT_EQ(seconds, 0);
}

}  // namespace
}  // namespace halvoren::regtest
