#include "regtest/line_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace halvoren::regtest {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Time a closing session gets to hand its queued lines to the client.
constexpr auto kFlushLimit = std::chrono::seconds(10);
constexpr auto kTlsShutdownLimit = std::chrono::seconds(2);
// A client that does not read cannot make us hold more than this.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBatch = 64;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::atomic<uint64_t> next_session_id{1};

// A handler that throws is a bug in the program: let it leave io_context::run().
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

class SessionBase : public LineSession, public std::enable_shared_from_this<SessionBase> {
 public:
  // Ends the session now, without flushing; on_close runs if on_open did.
  virtual void teardown() = 0;
  virtual void start() = 0;
};

// What sessions share with the server; outlives the LineServer while sessions wind down.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::io_context &io, LineHandlers h, size_t max, std::shared_ptr<asio::ssl::context> t)
      : io(io), handlers(std::move(h)), max_line(max), tls(std::move(t)) {}

  void accept_one(tcp::socket socket);
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  void forget(uint64_t id) { sessions.erase(id); }

  asio::io_context &io;
  LineHandlers handlers;
  size_t max_line;
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t bound_port = 0;
  std::unordered_map<uint64_t, std::shared_ptr<SessionBase>> sessions;
};

template <typename Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

template <typename Stream>
class Session final : public SessionBase {
 public:
  template <typename... Args>
  Session(std::shared_ptr<ServerState> server, std::shared_ptr<asio::ssl::context> tls,
          Args &&...stream_args)
      : server_(std::move(server)),
        tls_(std::move(tls)),
        stream_(std::forward<Args>(stream_args)...),
        deadline_(server_->io),
        id_(next_session_id.fetch_add(1)) {}

  void start() override {
    asio::co_spawn(server_->io, run(shared()), rethrow);
  }

  void send_line(std::string line) override {
    if (state_ != State::open) return;
    line.push_back('\n');
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    if (queued_bytes_ > kMaxQueuedBytes) {
      // The client is not reading; drop it rather than grow. on_close runs later, never
      // inside the caller's send_line.
      state_ = State::closing;
      asio::post(server_->io, [self = shared()] { self->teardown(); });
      return;
    }
    start_writer();
  }

  void close() override {
    if (state_ != State::open) return;
    state_ = State::closing;
    arm_deadline(kFlushLimit);
    start_writer();
  }

  bool is_open() const override { return state_ == State::open; }
  uint64_t id() const override { return id_; }
  bool is_tls() const override { return kIsTls<Stream>; }

  void teardown() override {
    if (state_ == State::closed) return;
    auto self = shared();  // the registry may hold the last reference
    const bool was_open = state_ != State::handshake;
    state_ = State::closed;
    deadline_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    // A write in flight still points into the queue; the writer frees it when it ends.
    if (!writing_) drop_queue();
    server_->forget(id_);
    if (was_open && server_->handlers.on_close) server_->handlers.on_close(self);
  }

 private:
  enum class State { handshake, open, closing, closed };

  std::shared_ptr<Session> shared() {
    return std::static_pointer_cast<Session>(shared_from_this());
  }

  void arm_deadline(std::chrono::steady_clock::duration limit) {
    const uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared(), generation](boost::system::error_code ec) {
      // A re-armed timer may still deliver the old expiry; the generation tells them apart.
      if (!ec && generation == self->deadline_generation_) self->teardown();
    });
  }

  void drop_queue() {
    queue_.clear();
    queued_bytes_ = 0;
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(server_->io, write_loop(shared()), rethrow);
  }

  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    try {
      co_await self->serve();
    } catch (...) {
      self->teardown();  // no half-dead session left behind the exception
      throw;
    }
  }

  asio::awaitable<void> serve() {
    auto self = shared();
    if constexpr (kIsTls<Stream>) {
      arm_deadline(kHandshakeLimit);
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (state_ == State::closed) co_return;
      if (ec) {
        teardown();
        co_return;
      }
      ++deadline_generation_;
      deadline_.cancel();
    }
    state_ = State::open;
    if (server_->handlers.on_open) server_->handlers.on_open(self);
    co_await read_loop();
  }

  asio::awaitable<void> read_loop() {
    auto self = shared();
    std::array<char, kReadChunk> chunk;
    std::string pending;
    size_t scanned = 0;  // bytes of `pending` known to hold no line break
    const size_t max_line = server_->max_line;
    while (state_ == State::open) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
      if (state_ != State::open) co_return;
      if (ec) {
        // An orderly end still gets what was queued for it; anything else is gone.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          close();
        else
          teardown();
        co_return;
      }
      pending.append(chunk.data(), n);
      size_t begin = 0;
      for (;;) {
        const size_t nl = pending.find('\n', scanned);
        if (nl == std::string::npos) break;
        size_t end = nl;
        if (end > begin && pending[end - 1] == '\r') --end;
        if (end - begin > max_line) {
          close();
          co_return;
        }
        std::string line = pending.substr(begin, end - begin);
        begin = nl + 1;
        scanned = begin;
        if (server_->handlers.on_line) server_->handlers.on_line(self, std::move(line));
        if (state_ != State::open) co_return;
      }
      pending.erase(0, begin);
      scanned = pending.size();
      // A final "\r" may be half of a "\r\n", so it does not count yet.
      size_t partial = pending.size();
      if (partial > 0 && pending.back() == '\r') --partial;
      if (partial > max_line) {
        close();
        co_return;
      }
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    // Start from a fresh handler so that on_close never runs inside send_line or close.
    co_await asio::post(self->server_->io, asio::use_awaitable);
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      if (self->state_ == State::closed) {
        self->writing_ = false;
        self->drop_queue();
        co_return;
      }
      if (self->queue_.empty()) break;
      // deque elements stay in place while send_line appends, so the buffers stay valid.
      const size_t count = std::min(self->queue_.size(), kWriteBatch);
      size_t bytes = 0;
      buffers.clear();
      for (size_t i = 0; i < count; ++i) {
        buffers.push_back(asio::buffer(self->queue_[i]));
        bytes += self->queue_[i].size();
      }
      auto [ec, n] = co_await asio::async_write(self->stream_, buffers, use_tuple);
      (void)n;
      if (ec) {
        self->writing_ = false;
        self->teardown();
        self->drop_queue();
        co_return;
      }
      if (self->state_ == State::closed) continue;
      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<ptrdiff_t>(count));
      self->queued_bytes_ -= bytes;
    }
    self->writing_ = false;
    if (self->state_ == State::closing) co_await self->finish();
  }

  // Everything queued has been written: end the connection in order.
  asio::awaitable<void> finish() {
    auto self = shared();
    boost::system::error_code ignored;
    if constexpr (kIsTls<Stream>) {
      // Only the reader can still be waiting on the stream; stop it so the shutdown owns it.
      stream_.lowest_layer().cancel(ignored);
      // Send our close_notify without waiting for the client's: the connection ends anyway.
      SSL *ssl = stream_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      arm_deadline(kTlsShutdownLimit);
      co_await stream_.async_shutdown(use_tuple);
    } else {
      stream_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    teardown();
  }

  std::shared_ptr<ServerState> server_;
  std::shared_ptr<asio::ssl::context> tls_;  // kept alive for the stream's lifetime
  Stream stream_;
  asio::steady_timer deadline_;
  uint64_t deadline_generation_ = 0;
  const uint64_t id_;
  State state_ = State::handshake;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false;
};

void ServerState::accept_one(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<SessionBase> session;
  if (tls) {
    session = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(shared_from_this(), tls,
                                                                        std::move(socket), *tls);
  } else {
    session = std::make_shared<Session<tcp::socket>>(shared_from_this(), nullptr, std::move(socket));
  }
  sessions.emplace(session->id(), session);
  session->start();
}

asio::awaitable<void> ServerState::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  auto self = shared_from_this();
  asio::steady_timer pause(io);
  while (acc->is_open()) {
    auto [ec, socket] = co_await acc->async_accept(use_tuple);
    if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: let it pass instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    accept_one(std::move(socket));
  }
}

}  // namespace

struct LineServer::Impl : ServerState {
  using ServerState::ServerState;
};

LineServer::LineServer(asio::io_context &io, LineHandlers handlers, size_t max_line,
                       std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_shared<Impl>(io, std::move(handlers), max_line, std::move(tls))) {}

LineServer::~LineServer() { stop(); }

uint16_t LineServer::listen(const std::string &host, uint16_t port) {
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
  }
  tcp::endpoint endpoint;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, port);
  } else {
    tcp::resolver resolver(impl_->io);
    endpoint = *resolver.resolve(host, std::to_string(port), tcp::resolver::passive).begin();
  }
  auto acc = std::make_shared<tcp::acceptor>(impl_->io);
  acc->open(endpoint.protocol());
  acc->set_option(tcp::acceptor::reuse_address(true));
  acc->bind(endpoint);
  acc->listen();
  impl_->acceptor = acc;
  impl_->bound_port = acc->local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(acc), rethrow);
  return impl_->bound_port;
}

uint16_t LineServer::port() const { return impl_->bound_port; }

void LineServer::set_tls_context(std::shared_ptr<asio::ssl::context> tls) {
  impl_->tls = std::move(tls);
}

void LineServer::stop() {
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
  }
  // on_close may call back into the server; work on a copy.
  auto sessions = std::exchange(impl_->sessions, {});
  for (auto &[id, session] : sessions) session->teardown();
}

size_t LineServer::session_count() const { return impl_->sessions.size(); }

}  // namespace halvoren::regtest
