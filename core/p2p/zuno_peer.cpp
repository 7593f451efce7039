/*
 * Runs one peer connection as coroutines on the peer's executor. run() wraps connect_and_serve(),
 * which connects directly or through SOCKS, sends the version, races the handshake against the
 * timeout, sends senddsq and marks the peer ready. It then runs message reading, pinging and
 * monitoring side by side until the first of them ends. wait_ready() and getmnlistd() park on
 * timers in waiters_, and wake_waiters() cancels those timers whenever ready_, ended_ or
 * mnlistdiff_ changes. note_read() and note_write() keep the atomic counters and
 * unanswered_since_, which pinging() and monitor() use to judge liveness, and write_lock_
 * serializes every send.
 */
#include "core/p2p/zuno_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/coroutine_frames.h"
#include "core/foundations/errors.h"
#include "core/foundations/secure_random.h"
#include "core/foundations/version.h"
#include "core/network/async_sleep.h"
#include "core/network/await_outcome.h"
#include "core/network/network_errors.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/zuno_peer_text.h"
#include "core/p2p/zuno_spork_check.h"

namespace halvoren {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The atomics hold these raw tick counts; from_ticks turns one back into a time point.
int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
int64_t now_ticks() { return ticks(Clock::now()); }
Clock::time_point from_ticks(int64_t t) { return Clock::time_point(Clock::duration(t)); }

uint64_t random_u64() {
  uint64_t v = 0;
  // Fills all eight bytes; the results serve as the version nonce and the ping nonces.
  random_fill(reinterpret_cast<uint8_t *>(&v), sizeof v);
  return v;
}

// 16-byte address field: IPv4 as IPv4-mapped IPv6; anything unparsable as "::".
Bytes ip_field(const std::string &host) {
  std::string h = host;
  // "[::1]" becomes "::1" so make_address can parse it; a one- or two-character text is left
  // alone.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(h, ec);
  Bytes out(16, 0);
  // A host name such as "node.example" fails to parse and leaves sixteen zero bytes.
  if (ec) return out;
  if (a.is_v4()) {
    out[10] = out[11] = 0xff;
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 12);
  } else {
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

// The peer's end of something we are told to stop on: GracefulDisconnect passes, an
// operating-system error or a cancellation becomes one, anything else one logged as an error.
std::exception_ptr as_disconnect(std::exception_ptr e) {
  try {
    // Rethrowing is the only way to learn the exception's type from an exception_ptr.
    std::rethrow_exception(e);
  } catch (const GracefulDisconnect &) {
    return e;
  } catch (const boost::system::system_error &se) {
    return std::make_exception_ptr(GracefulDisconnect(se.what()));
  } catch (const std::exception &ex) {
    return std::make_exception_ptr(GracefulDisconnect(ex.what(), LogLevel::Error));
  } catch (...) {
    return std::make_exception_ptr(GracefulDisconnect("unknown error", LogLevel::Error));
  }
}

}  // namespace

std::shared_ptr<ZunoPeer> ZunoPeer::create(asio::any_io_executor executor, const std::string &peer,
                                           ZunoPeerOwner &owner, ZunoPeerOptions options) {
  // The constructor is private, so every peer is owned by a shared_ptr, which run()'s
  // shared_from_this() requires.
  return std::shared_ptr<ZunoPeer>(new ZunoPeer(std::move(executor), peer, owner, std::move(options)));
}

ZunoPeer::ZunoPeer(asio::any_io_executor executor, std::string peer, ZunoPeerOwner &owner, ZunoPeerOptions options)
    : executor_(executor),
      peer_(std::move(peer)),
      owner_(owner),
      options_(std::move(options)),
      socket_(executor),
      reader_(options_.start),
      read_buf_(READ_LIMIT),
      write_lock_(executor) {
  // deserialize_peer throws PeerTextError for a bad peer text, so no peer object is made from one.
  auto [host, port] = deserialize_peer(peer_);
  host_ = std::move(host);
  port_ = port;
  logger_ = get_logger("p2p.zuno_peer.ZunoPeer." + peer_, 'P');
}

ZunoPeer::~ZunoPeer() = default;

bool ZunoPeer::is_active(Clock::duration within) const {
  // The later of the last read and the last write; both still 0 means nothing has happened yet and
  // the peer is not active.
  const int64_t last = std::max(read_time_.load(), write_time_.load());
  return last != 0 && Clock::now() - from_ticks(last) < within;
}

std::optional<int64_t> ZunoPeer::ping_time() const {
  const int64_t v = ping_time_ms_;
  // -1, the initial value, means no pong has matched a ping yet.
  if (v < 0) return std::nullopt;
  return v;
}

void ZunoPeer::ban(const std::string &msg, std::optional<std::chrono::seconds> duration) {
  ban_msg_ = msg;
  if (duration) {
    ban_till_ = std::chrono::system_clock::now() + *duration;
    logger_.info("banned till " + std::to_string(std::chrono::system_clock::to_time_t(*ban_till_)) + ": " + msg);
  } else {
    ban_till_.reset();
    logger_.info("banned: " + msg);
  }
}

void ZunoPeer::close() {
  // A peer that is still connecting has open_ false but ended_ false, so its socket is closed too;
  // closed_locally_ tells open_connection() and read_next_msg() to stop rather than report an
  // error.
  if (open_ || !ended_) {
    closed_locally_ = true;
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  open_ = false;
  // Waiters re-check their conditions, so wait_ready() and getmnlistd() notice the close.
  wake_waiters();
}

asio::awaitable<void> ZunoPeer::wait_for_change(Clock::time_point deadline) {
  asio::steady_timer timer(executor_);
  timer.expires_at(deadline);
  struct Registration {
    std::vector<asio::steady_timer *> &list;
    asio::steady_timer *timer;
    // Removing the timer on every unwind, cancellation included, keeps wake_waiters() from
    // touching a timer whose frame is gone.
    ~Registration() { std::erase(list, timer); }
  } registration{waiters_, &timer};
  waiters_.push_back(&timer);
  boost::system::error_code ec;
  // The error is discarded: a cancel from wake_waiters() and an expiry both just return, and the
  // caller's loop re-checks state.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void ZunoPeer::wake_waiters() {
  // cancel() only schedules the aborted completions, so waiters_ is not changed while this loop
  // walks it.
  for (asio::steady_timer *t : waiters_) t->cancel();
}

void ZunoPeer::note_read(size_t n) {
  read_bytes_ += n;
  read_time_ = now_ticks();
  // Any read counts as the peer's answer and stops the monitor's clock.
  unanswered_since_ = 0;
  owner_.add_traffic(n, 0);
}

void ZunoPeer::note_write(size_t n) {
  write_bytes_ += n;
  const int64_t now = now_ticks();
  write_time_ = now;
  int64_t none = 0;
  // Only the first unanswered write sets the time: with writes at 10 s and 12 s and no read, it
  // stays at 10 s, and a 30 s timeout fires after 40 s.
  unanswered_since_.compare_exchange_strong(none, now);
  owner_.add_traffic(0, n);
}

void ZunoPeer::log_msg(const char *dir, const std::string &text) const {
  if (options_.debug) logger_.info(std::string(dir) + text);
}

asio::awaitable<void> ZunoPeer::run() {
  // Keeps the peer alive across suspensions even if the owner drops its pointer meanwhile.
  auto self = shared_from_this();
  // The failure is held as a value, so run() never throws; it is null when connect_and_serve()
  // returned normally.
  std::exception_ptr error = co_await outcome(connect_and_serve());
  std::string reason;
  // After close() the reason stays empty, which the owner takes as a local close.
  if (error && !closed_locally_) {
    reason = error_text(error);
    try {
      std::rethrow_exception(error);
    } catch (const GracefulDisconnect &e) {
      logger_.log(e.log_level(), "disconnecting due to " + reason);
    } catch (...) {
      logger_.info("disconnecting due to: " + reason);
    }
  }
  // ended_ is set first, so close() shuts the socket only if it is open, and wait_ready() and
  // getmnlistd() see the end when woken.
  ended_ = true;
  close();
  ready_ = false;
  wake_waiters();
  // The last call of this run, made however the run ended.
  owner_.connection_down(*this, reason);
}

asio::awaitable<bool> ZunoPeer::wait_ready(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // Each wake-up re-checks both flags, and the deadline ends the loop even without a wake-up.
  while (!ready_ && !ended_) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    co_await wait_for_change(deadline);
  }
  co_return ready_ && !ended_;
}

asio::awaitable<void> ZunoPeer::connect_and_serve() {
  co_await open_connection();
  // The handshake has the network's whole timeout; a peer that says nothing gets no longer.
  asio::steady_timer limit(executor_);
  limit.expires_after(options_.timeout);
  auto shake = outcome(handshake());
  auto timer = limit.async_wait(asio::use_awaitable);
  // The parallel group cancels whichever side loses; the handshake's failure arrives as index 0's
  // exception_ptr rather than as a throw.
  auto first = co_await (std::move(shake) || std::move(timer));
  if (first.index() == 1) throw GracefulDisconnect("Peer version handshake failed: no answer in time");
  if (std::exception_ptr e = std::get<0>(first)) std::rethrow_exception(e);
  // A close() during the handshake makes it return without error; stop quietly.
  if (closed_locally_) co_return;

  ZunoSendDsqMsg dsq;
  dsq.fSendDSQueue = 1;
  co_await send_msg("senddsq", dsq.serialize());
  // send_msg() suspends, so a close or end during it must be caught before ready_ is set.
  if (ended_ || closed_locally_)
    throw GracefulDisconnect("conn establishment was too slow; *ready* future was cancelled");
  ready_ = true;
  wake_waiters();
  logger_.info("connection established");
  owner_.peer_ready(*this);

  auto reading = outcome(process_messages());
  auto pings = outcome(pinging());
  auto watch = outcome(monitor());
  // process_messages() returns normally only after a local close, while pinging() and monitor()
  // loop until they throw, so the first to finish decides the outcome and the others are
  // cancelled.
  auto ended = co_await (std::move(reading) || std::move(pings) || std::move(watch));
  // Whichever branch finished, its exception_ptr; null means a quiet local close.
  const std::exception_ptr e = std::visit([](const std::exception_ptr &x) { return x; }, ended);
  if (e) std::rethrow_exception(as_disconnect(e));
}

asio::awaitable<void> ZunoPeer::open_connection() {
  logger_.info("open connection");
  if (options_.proxy) {
    // The proxy hands back an already connected socket, which replaces the unconnected one.
    socket_ = co_await socks_connect(*options_.proxy, host_, port_);
  } else {
    std::string host = host_;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::ip::tcp::resolver resolver(executor_);
    auto endpoints = co_await resolver.async_resolve(host, std::to_string(port_), asio::use_awaitable);
    // Tries each resolved endpoint in turn until one connects.
    co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
  }
  if (closed_locally_) {
    // close() came while connecting: the new socket is not to be used.
    boost::system::error_code ec;
    socket_.close(ec);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // open_ is set only now, so send_msg() refuses to write before the connection exists.
  open_ = true;
  // The version goes out before anything is read.
  co_await send_version();
}

asio::awaitable<void> ZunoPeer::send_version() {
  ZunoVersionMsg v;
  v.version = ZUNO_PROTO_VERSION;
  v.services = 0;
  // Seconds since the Unix epoch on the wall clock.
  v.timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  v.recv_services = 1;
  // Only an address literal fills the field; a host name is not looked up for it.
  v.recv_ip = ip_field(host_);
  v.recv_port = port_;
  v.trans_services = 0;
  // A fixed loopback address is announced as our own.
  v.trans_ip = ip_field("127.0.0.1");
  v.trans_port = options_.default_port;
  v.nonce = random_u64();
  v.user_agent = "/Zuno Halvoren:" + std::string(HALVOREN_VERSION) + "/";
  v.start_height = options_.start_height;
  v.relay = 0;
  co_await send_msg("version", v.serialize());
}

asio::awaitable<void> ZunoPeer::handshake() {
  // Exactly two good messages are read: version then ping leaves got_verack false and the
  // handshake fails.
  bool got_version = false;
  bool got_verack = false;
  // Two messages decide it; one dropped for a bad checksum does not count.
  for (int seen = 0; seen < 2; ++seen) {
    std::optional<ZunoCmd> msg = co_await read_next_msg();
    if (!msg) co_return;  // closed locally
    // get<> yields null for a payload that did not decode as a version, and such a message counts
    // as neither.
    if (msg->cmd == "version" && msg->get<ZunoVersionMsg>()) {
      version_ = *msg->get<ZunoVersionMsg>();
      got_version = true;
      // Each version is answered with a verack at once.
      co_await send_msg("verack");
    } else if (msg->cmd == "verack") {
      got_verack = true;
    }
  }
  if (!got_version || !got_verack) throw GracefulDisconnect("Peer version handshake failed");
}

asio::awaitable<std::optional<ZunoCmd>> ZunoPeer::read_next_msg() {
  for (;;) {
    std::optional<ZunoFrame> frame;
    try {
      // reader_ yields a frame only once a whole one is buffered; its SerializationError becomes a
      // disconnect.
      frame = reader_.next();
    } catch (const SerializationError &e) {
      throw GracefulDisconnect(e.what());
    }
    if (frame) {
      // From here on, this counts only bytes that came after the frame just taken.
      pending_since_frame_ = reader_.buffered();
      // Up to four junk bytes before a start string pass without a log line.
      if (frame->junk_before > 4) logger_.info("extra data before start str: " + std::to_string(frame->junk_before));
      if (!frame->checksum_ok) {
        logger_.info("error reading msg " + frame->cmd + ", checksum mismatch");
        // A frame with a bad checksum is counted and skipped, so neither the handshake nor
        // handle() sees it.
        ++dropped_;
        continue;
      }
      try {
        // Decoding the payload may throw; the peer is then disconnected.
        ZunoCmd msg(frame->cmd, frame->payload);
        log_msg("<-- ", msg.to_str());
        co_return msg;
      } catch (const std::exception &e) {
        throw GracefulDisconnect(e.what());
      }
    }
    // Too many bytes with no start string among them ends the connection instead of buffering for
    // ever.
    if (reader_.junk_pending() > PAYLOAD_LIMIT)
      throw GracefulDisconnect("start str not found in " + std::to_string(reader_.junk_pending()) + " bytes read");
    if (closed_locally_) co_return std::nullopt;
    boost::system::error_code ec;
    // At most READ_LIMIT bytes per read.
    const size_t n = co_await socket_.async_read_some(asio::buffer(read_buf_),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // A close() during the read discards whatever it brought.
    if (closed_locally_) co_return std::nullopt;
    if (ec == asio::error::eof) {
      // A start string seen since the last frame means we stopped inside a message.
      if (pending_since_frame_ >= reader_.junk_pending() + 4) throw GracefulDisconnect("error reading msg, EOF reached");
      throw GracefulDisconnect("start str not found in buffer, EOF found");
    }
    // Other socket errors become system_error, which as_disconnect() turns into a
    // GracefulDisconnect.
    if (ec) throw boost::system::system_error(ec);
    // Noted before parsing, so the monitor's clock stops even if the bytes end in a bad frame.
    note_read(n);
    reader_.feed(read_buf_.data(), n);
    pending_since_frame_ += n;
  }
}

asio::awaitable<void> ZunoPeer::send_msg(std::string_view cmd, const Bytes &payload) {
  // Framing happens before the lock, so a serialization error leaves the lock untouched.
  const Bytes frame = frame_message(options_.start, cmd, payload);
  // Replies from handle(), pings and getmnlistd() can send concurrently; the lock keeps their
  // frames from interleaving on the socket.
  AsyncMutex::Guard guard = co_await write_lock_.lock();
  // Checked under the lock, since close() may have come while waiting for it.
  if (!open_) throw NetworkException("peer connection is not open");
  if (options_.debug) log_msg("--> ", std::string(cmd) + " (" + std::to_string(payload.size()) + " bytes)");
  // Noted before the write, so the unanswered time starts when sending begins.
  note_write(frame.size());
  co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
}

asio::awaitable<void> ZunoPeer::process_messages() {
  for (;;) {
    std::optional<ZunoCmd> msg = co_await read_next_msg();
    if (!msg) co_return;
    // handle() returns false only for an unknown spork id, which skips the pause; every other
    // message waits message_pause before the next read.
    const bool pause = co_await handle(*msg);
    if (pause) co_await sleep_for(options_.message_pause);
  }
}

asio::awaitable<bool> ZunoPeer::handle(const ZunoCmd &msg) {
  const std::string &cmd = msg.cmd;
  if (cmd == "ping") {
    // A payload that did not decode yields null and the message is ignored.
    if (const auto *ping = msg.get<ZunoPingMsg>()) {
      ZunoPongMsg pong;
      pong.nonce = ping->nonce;
      co_await send_msg("pong", pong.serialize());
    }
  } else if (cmd == "pong") {
    const auto *pong = msg.get<ZunoPongMsg>();
    // Only the pong for the outstanding ping counts; 12.4 ms rounds to 12 and 12.5 ms to 13.
    if (pong && ping_nonce_ && pong->nonce == *ping_nonce_) {
      const auto rtt = std::chrono::duration<double, std::milli>(Clock::now() - ping_start_).count();
      ping_time_ms_ = static_cast<int64_t>(rtt + 0.5);
      // Clearing the nonce stops a repeated pong from counting twice and lets pinging() send a
      // catch-up ping.
      ping_nonce_.reset();
    } else {
      logger_.info("pong with unknonw nonce");
    }
  } else if (cmd == "spork") {
    if (const auto *spork = msg.get<ZunoSporkMsg>()) {
      // Unknown ids are logged and skipped without a signature check.
      if (!has_value<SporkID>(spork->nSporkID)) {
        logger_.info("unknown spork id: " + std::to_string(spork->nSporkID));
        co_return false;
      }
      // Throws on a refused signature, which ends the connection.
      co_await handle_spork(*spork);
    }
  } else if (cmd == "inv") {
    if (const auto *inv = msg.get<ZunoInvMsg>()) co_await handle_inv(*inv);
  } else if (cmd == "addr") {
    if (const auto *addr = msg.get<ZunoAddrMsg>()) {
      std::vector<std::string> found;
      found.reserve(addr->addresses.size());
      for (const ZunoNetIPAddr &a : addr->addresses) found.push_back(a.peer_str());
      owner_.found_peers(found);
    }
  } else if (cmd == "mnlistdiff") {
    if (const auto *diff = msg.get<ZunoMNListDiffMsg>()) {
      // The single slot keeps the first diff; later ones are dropped until getmnlistd() takes it.
      if (mnlistdiff_) {
        logger_.info("excess mnlistdiff msg");
      } else {
        mnlistdiff_ = *diff;
        // Wakes getmnlistd() waiting for this diff.
        wake_waiters();
      }
    }
  } else if (cmd == "islock") {
    if (const auto *islock = msg.get<ZunoISLockMsg>()) owner_.on_islock(*this, *islock);
  } else if (cmd == "dsq") {
    if (const auto *dsq = msg.get<ZunoDsqMsg>()) {
      // An ordinary connection passes every dsq on; a mixing one passes only those with fReady.
      if (!options_.mixing) owner_.on_dsq(*this, *dsq);
      else if (dsq->fReady) owner_.on_mixing_msg(*this, msg);
    }
  } else if (cmd == "dssu" || cmd == "dsf" || cmd == "dsc") {
    // Ignored on ordinary connections; any other command falls through and is paused after.
    if (options_.mixing) owner_.on_mixing_msg(*this, msg);
  }
  co_return true;
}

asio::awaitable<void> ZunoPeer::handle_inv(const ZunoInvMsg &inv) {
  ZunoGetDataMsg want;
  // A mixing connection asks only for DSTX items; an ordinary one only for instant locks the owner
  // has not seen, and the owner records the hash as it answers, so a lock announced by two peers
  // is asked for once.
  for (const ZunoInventory &item : inv.inventory) {
    if (options_.mixing) {
      if (item.type == static_cast<uint32_t>(ZunoType::MSG_DSTX)) want.inventory.push_back(item);
    } else if (item.type == static_cast<uint32_t>(ZunoType::MSG_ISLOCK) && owner_.note_islock_inv(item.hash)) {
      want.inventory.push_back(item);
    }
  }
  // No getdata goes out when nothing is wanted.
  if (!want.inventory.empty()) co_await send_msg("getdata", want.serialize());
}

asio::awaitable<void> ZunoPeer::handle_spork(const ZunoSporkMsg &spork) {
  const SporkCheckContext context = owner_.spork_context();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string refused;
  if (options_.worker) {
    // The lambda captures copies, so the check on the worker touches no state of the peer; the
    // result comes back to this coroutine.
    auto check = [spork, context, now]() -> asio::awaitable<std::string> { co_return check_spork(spork, context, now); };
    refused = co_await asio::co_spawn(*options_.worker, check(), asio::use_awaitable);
  } else {
    refused = check_spork(spork, context, now);
  }
  // An empty string means accepted; any other text is the reason for refusal.
  if (!refused.empty()) {
    logger_.info(refused);
    throw GracefulDisconnect("verify_spork failed");
  }
  owner_.on_spork(*this, spork);
}

asio::awaitable<void> ZunoPeer::send_ping() {
  // The nonce and start time are stored before sending, so even a quick pong matches.
  ping_nonce_ = random_u64();
  ping_start_ = Clock::now();
  ZunoPingMsg ping;
  ping.nonce = *ping_nonce_;
  co_await send_msg("ping", ping.serialize());
}

asio::awaitable<void> ZunoPeer::pinging() {
  // Each round first waits for ping_idle without traffic, checking every idle_step; with the
  // defaults, a quiet second, looked at every half second.
  for (;;) {
    while (is_active(options_.ping_idle)) co_await sleep_for(options_.idle_step);
    co_await send_ping();
    // After a ping, a window of ping_interval before the next round.
    const auto next = Clock::now() + options_.ping_interval;
    for (auto now = Clock::now(); now < next; now = Clock::now()) {
      // Sleeps idle_step, or only what is left of the window if less.
      co_await sleep_for(std::min<Clock::duration>(options_.idle_step, next - now));
      // A message the peer need not answer (senddsq, getdata) would leave the monitor
      // nothing to go by: a ping gets a healthy peer to say something in time.
      const int64_t since = unanswered_since_;
      // With a 30 s timeout, a write unanswered for over 15 s and no ping outstanding sends a
      // ping, leaving the peer 15 s to answer before the monitor gives up.
      if (!ping_nonce_ && since != 0 && Clock::now() - from_ticks(since) > options_.timeout / 2) co_await send_ping();
    }
  }
}

asio::awaitable<void> ZunoPeer::monitor() {
  for (;;) {
    co_await sleep_for(options_.monitor_interval);
    // open_ goes false on close().
    if (!open_) throw GracefulDisconnect("peer session was closed");
    // Only a write left without any answer counts: a quiet peer is not a dead one.
    const int64_t since = unanswered_since_;
    // A write at 0 s with no read by 31 s ends the connection at the next check, at most
    // monitor_interval later.
    if (since != 0 && Clock::now() - from_ticks(since) > options_.timeout) throw GracefulDisconnect("read timeout");
  }
}

asio::awaitable<ZunoMNListDiffMsg> ZunoPeer::getmnlistd(const Bytes &base_block_hash, const Bytes &block_hash) {
  // Checked before the slot is taken, so a refused request does not free the running one's slot.
  if (diff_running_) throw NetworkException("mnlistdiff request already running");
  struct Slot {
    bool &busy;
    // The destructor frees the flag on return, throw and cancellation alike.
    explicit Slot(bool &b) : busy(b) { busy = true; }
    ~Slot() { busy = false; }
  } slot(diff_running_);
  if (mnlistdiff_) {
    logger_.info("unasked mnlistdiff msg");
    // A diff that arrived unasked is discarded so it is not taken as this request's answer.
    mnlistdiff_.reset();
  }
  ZunoGetMNListDMsg req;
  req.baseBlockHash = base_block_hash;
  req.blockHash = block_hash;
  co_await send_msg("getmnlistd", req.serialize());
  // The deadline counts from after the request was sent.
  const auto deadline = Clock::now() + options_.mnlistdiff_timeout;
  for (;;) {
    if (mnlistdiff_) {
      // The slot is emptied so handle() can accept the next diff.
      ZunoMNListDiffMsg diff = std::move(*mnlistdiff_);
      mnlistdiff_.reset();
      co_return diff;
    }
    if (ended_ || !open_) throw NetworkException("peer connection closed");
    if (Clock::now() >= deadline) throw RequestTimedOut();
    // Woken by handle() storing a diff or by run() ending.
    co_await wait_for_change(deadline);
  }
}

}  // namespace halvoren
