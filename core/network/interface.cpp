/*
 * Runs one server connection from start to end. run() races open_and_serve() against a close
 * request. open_and_serve() chooses the TLS setup, opens the session, checks the protocol version
 * and the address bucket, then runs four loops together until one throws. run() logs the failure
 * by its type, marks the Interface ended and tells the host. wait_ready, wait_closed and
 * until_closed re-check flags after each pulse of one shared AsyncSignal. SessionHeaders lets
 * HeaderSync fetch headers through this session's requests.
 */
#include "core/network/interface.h"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/foundations/version.h"
#include "core/network/await_outcome.h"
#include "core/network/async_sleep.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Server errors that end a session gracefully: excessive resource usage, busy, method
// not found.
bool ends_session(const RPCError &e) { return e.code() == -101 || e.code() == -102 || e.code() == -32601; }

}  // namespace

// Headers through the session's requests, with the time limits of the network.
class Interface::SessionHeaders : public HeaderSource {
 public:
  // Holds a reference to the Interface that owns it through headers_, so it is destroyed together
  // with that Interface.
  explicit SessionHeaders(Interface &iface) : iface_(iface) {}
  // A single header is fetched with the host's urgent timeout rather than the session's default
  // one.
  asio::awaitable<BlockHeader> header(int height, std::string mode) override {
    iface_.logger_.debug("requesting block header " + std::to_string(height) + " in mode " + mode);
    co_return co_await iface_.requests_->get_block_header(height, iface_.host_.urgent_timeout());
  }
  // Only the raw bytes of the chunk go back to the sync; the rest of the HeaderChunk is dropped.
  asio::awaitable<Bytes> headers(int start, int count) override {
    HeaderChunk chunk = co_await iface_.requests_->get_block_headers(start, count);
    co_return std::move(chunk.raw);
  }

 private:
  Interface &iface_;
};

// The logger's name carries the server's network address, so every line logged by this connection
// can be told apart.
Interface::Interface(InterfaceHost &host, ServerAddr server, InterfaceTimers timers)
    : host_(host), server_(std::move(server)), timers_(timers), logger_(get_logger("interface.[" + server_.net_addr_str() + "]", 'i')) {}

Interface::~Interface() = default;

std::string Interface::client_name() { return "zuno-halvoren/" + std::string(HALVOREN_VERSION); }

std::string Interface::bucket_based_on_ipaddress() const {
  if (bucket_) return *bucket_;
  if (server_.is_onion()) return *(bucket_ = "onion");
  const std::optional<std::string> ip = session_ ? session_->remote_ip() : std::nullopt;
  if (!ip) return "";
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(*ip, ec);
  if (ec || addr.is_loopback()) return *(bucket_ = "");
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    return *(bucket_ = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + ".0.0/16");
  }
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return *(bucket_ = asio::ip::make_address_v6(bytes).to_string() + "/48");
}

// Each wait lasts until the next pulse or the time left to the deadline, and then the flags are
// checked again. shared_from_this keeps the object alive while the coroutine is suspended. A
// connection that ended gives false without waiting out the timeout.
asio::awaitable<bool> Interface::wait_ready(std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready_ && !disconnected_ && std::chrono::steady_clock::now() < deadline)
    co_await changes(co_await asio::this_coro::executor).wait(deadline - std::chrono::steady_clock::now());
  co_return ready_;
}

asio::awaitable<void> Interface::wait_closed() {
  auto self = shared_from_this();
  while (!disconnected_) co_await changes(co_await asio::this_coro::executor).wait(std::chrono::hours(1));
}

// The signal is created on the first call, with that caller's executor. Later calls return the
// same signal, whatever executor they pass. run() makes the first call, so pulses from close() and
// ended() reach everyone who waits.
AsyncSignal &Interface::changes(const asio::any_io_executor &executor) {
  if (!changes_) changes_ = std::make_unique<AsyncSignal>(executor);
  return *changes_;
}

// Only the first reason is kept. The pulse wakes until_closed(), so run() also ends a connection
// that has no session yet.
void Interface::close(const std::string &reason) {
  if (!close_reason_) close_reason_ = reason;
  if (session_) session_->close(reason);
  if (changes_) changes_->pulse();
}

// The one-hour wait only bounds each sleep. Pulses wake the loop earlier so it can re-check
// close_reason_.
asio::awaitable<void> Interface::until_closed() {
  while (!close_reason_) co_await changes(co_await asio::this_coro::executor).wait(std::chrono::hours(1));
}

// Refused until open_and_serve has built sync_ and requests_. The host's header lock is held for
// the whole fetch, so no other session's header processing runs in the middle of it.
asio::awaitable<std::optional<std::pair<bool, int>>> Interface::request_chunk(int height, std::optional<int> tip,
                                                                             bool can_return_early) {
  auto self = shared_from_this();
  if (!sync_ || !requests_) throw GracefulDisconnect("session is not ready");
  auto guard = co_await host_.header_lock().lock();
  co_return co_await sync_->request_chunk(height, tip, can_return_early);
}

// Order matters: the session is closed and the flags are set before the pulse, so whoever wakes
// sees disconnected_ true and ready_ false.
void Interface::ended() {
  if (session_) session_->close("ended");
  disconnected_ = true;
  ready_ = false;
  if (changes_) changes_->pulse();
}

asio::awaitable<void> Interface::run() {
  auto self = shared_from_this();
  // Creates the signal on this coroutine's executor before anything can pulse it.
  changes(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  try {
    // The || operator cancels whichever side has not finished. outcome() hands open_and_serve's
    // exception back as index 0 instead of throwing it. Index 1 means a close request came first,
    // and that becomes a GracefulDisconnect carrying the reason.
    auto first = co_await (outcome(open_and_serve()) || until_closed());
    if (first.index() == 0) failure = std::get<0>(first);
    else failure = std::make_exception_ptr(GracefulDisconnect("closed: " + *close_reason_));
  } catch (const boost::system::system_error &) {
    failure = std::current_exception();
  }
  // The failure is rethrown here only to sort it by type: each type gets its own log level and
  // text, and none of them leaves run().
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const GracefulDisconnect &e) {
    logger_.log(e.log_level(), std::string("disconnecting due to ") + e.what());
  } catch (const RPCError &e) {
    logger_.warning(std::string("disconnecting due to ") + e.what() + ": " + e.message_text().substr(0, 200));
  } catch (const ErrorParsingSSLCert &e) {
    logger_.info(std::string("disconnecting due to: ") + e.what());
  } catch (const ErrorGettingSSLCertFromServer &e) {
    logger_.info(std::string("disconnecting due to: ") + e.what());
  } catch (const boost::system::system_error &e) {
    // Aborted with no close request means the owner cancelled this coroutine. Then the Interface
    // is marked ended and the cancellation goes on upward, and on_connection_down is not called.
    if (e.code() == asio::error::operation_aborted && !close_reason_) {
      // The owner's task was cancelled: the owner forgets this session itself.
      ended();
      throw;
    }
    logger_.info(std::string("disconnecting due to: ") + e.what());
  } catch (const std::exception &e) {
    logger_.info(std::string("disconnecting due to: ") + e.what());
  }
  // Every other ending marks the Interface ended first, so the host sees disconnected() already
  // true when it is told.
  ended();
  host_.on_connection_down(*this);
}

asio::awaitable<void> Interface::open_and_serve() {
  // The certificate choice depends on whether this is, or is about to be, the main server, and on
  // the proxy in use.
  TlsChoice choice = co_await host_.certificates().choose(server_, host_.is_main_server(*this), host_.proxy());
  SessionOptions options;
  choice.apply(options);
  options.proxy = host_.proxy();
  options.connect_timeout = host_.generic_timeout();
  options.default_timeout = host_.generic_timeout();
  options.logger = logger_;
  session_ = co_await NotificationSession::open(server_.host(), static_cast<uint16_t>(server_.port()), options);
  // The pinned certificate can be checked only once the session is open and the peer has presented
  // its certificate.
  if (!choice.accepts(*session_)) throw GracefulDisconnect("the server presented another certificate than the pinned one");
  requests_ = std::make_unique<ServerRequests>(session_, nullptr, logger_);
  json::Array version;
  try {
    version = co_await requests_->server_version(client_name());
  } catch (const RPCError &e) {
    throw GracefulDisconnect(std::string("server.version failed: ") + e.what());
  }
  // Element 1 of the reply is the server's protocol version. A value that is not a string is
  // dumped as JSON so it can go into the error message.
  const std::string theirs = version.at(1).is_string() ? version.at(1).as_string() : json::dump(version.at(1));
  if (theirs != PROTOCOL_VERSION)
    throw GracefulDisconnect("server violated protocol-version-negotiation. we asked for " + std::string(PROTOCOL_VERSION) +
                             ", they sent " + theirs.substr(0, 50));
  // The bucket check has to come after connecting, because the bucket comes from the session's
  // remote IP.
  if (!host_.accepts_bucket(*this))
    throw GracefulDisconnect("too many connected servers already in bucket " + bucket_based_on_ipaddress());
  logger_.info("connection established. version: " + json::dump(json::Value(version), {.compact = true}).substr(0, 200));
  // headers_ and sync_ are created only once every check has passed, and request_chunk refuses to
  // run before then.
  headers_ = std::make_unique<SessionHeaders>(*this);
  sync_ = std::make_unique<HeaderSync>(host_.registry(), *headers_, logger_);
  try {
    // The && operator runs the four loops at once. The first exception cancels the other three and
    // ends this call. None of the loops returns normally.
    co_await (ping_loop() && fee_loop() && fetch_blocks() && monitor());
  } catch (const RPCError &e) {
    // Busy, resource-limit and method-not-found errors end the session gracefully at warning
    // level. Any other RPCError is rethrown unchanged.
    if (ends_session(e)) throw GracefulDisconnect(std::string("server error: ") + e.what(), LogLevel::Warning);
    throw;
  }
}

// The first ping waits for a full period, so a new session is not pinged at once.
asio::awaitable<void> Interface::ping_loop() {
  for (;;) {
    co_await sleep_for(timers_.ping);
    co_await requests_->ping();
  }
}

// A negative estimate leaves the earlier value for that target in place. The host is told after
// every round, changed or not.
asio::awaitable<void> Interface::fee_loop() {
  for (;;) {
    for (int target : FEE_ETA_TARGETS) {
      const int64_t fee = co_await requests_->estimatefee(target);
      if (fee >= 0) fee_estimates_eta_[target] = fee;
    }
    host_.on_fee_estimates(*this);
    co_await sleep_for(timers_.fee_estimates);
  }
}

asio::awaitable<void> Interface::fetch_blocks() {
  // The subscription pushes each tip notification into this queue. An empty item from get() means
  // the session has closed.
  auto tips = std::make_shared<NotificationSession::Queue>(co_await asio::this_coro::executor);
  const json::Array no_params;
  co_await session_->subscribe("blockchain.headers.subscribe", no_params, tips);
  for (;;) {
    std::optional<json::Array> item = co_await tips->get();
    if (!item) throw GracefulDisconnect("session was closed");
    // The header record is the last parameter of the notification.
    const json::Object &record = reply_check::record(item->back());
    const int64_t announced = reply_check::non_negative_integer(reply_check::field(record, "height"));
    // Heights above half of INT_MAX are refused, so the height fits in an int with room for
    // arithmetic later on.
    if (announced > std::numeric_limits<int>::max() / 2) throw RequestCorrupted("tip height out of range");
    const int height = static_cast<int>(announced);
    const std::string hex = reply_check::hex(reply_check::field(record, "hex"));
    BlockHeader header;
    try {
      header = deserialize_header(bfh(hex), height);
    } catch (const std::exception &e) {
      throw RequestCorrupted(std::string("bad tip header: ") + e.what());
    }
    tip_header_ = header;
    tip_ = height;
    // Checked on every tip, not only the first, so a server whose tip drops below the checkpoint
    // is dropped too.
    if (tip_ < host_.registry().context().max_checkpoint()) throw GracefulDisconnect("server tip below max checkpoint");
    // Only the first tip is placed and marks the session ready. changes_ already exists here
    // because run() created it, and the pulse wakes wait_ready().
    if (!ready_) {
      sync_->place_first_tip(header);
      ready_ = true;
      changes_->pulse();
    }
    {
      // Tip processing shares the host's header lock with request_chunk and with every other
      // session. The lock is released before the host is told.
      auto guard = co_await host_.header_lock().lock();
      co_await sync_->process_tip(tip_, header);
    }
    host_.on_tip_processed(*this);
  }
}

// Polls every monitor period and ends the session once it is closing or gone.
asio::awaitable<void> Interface::monitor() {
  for (;;) {
    co_await sleep_for(timers_.monitor);
    if (!session_ || session_->is_closing()) throw GracefulDisconnect("session was closed");
  }
}

}  // namespace halvoren
