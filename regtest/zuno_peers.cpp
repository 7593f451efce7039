/*
 * Runs a set of fake peers on one io_context, each listening on its own host and answering a
 * wallet's peer-protocol requests, optionally misbehaving according to a fault mode. start() binds
 * one acceptor per host and spawns accept_loop. accept_loop makes a Session per connection and
 * spawns serve. serve reads frames and answers through post(), which queues the bytes so that one
 * drain coroutine per session writes them in order. announce_islock feeds the same per-session
 * queues from outside. Impl is held by shared_ptr and each of its coroutines keeps a reference to
 * it, so it outlives SimulatedPeers while they are pending; stop() closes the sockets so that they
 * end.
 */
#include "regtest/zuno_peers.h"

#include <chrono>
#include <deque>
#include <list>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/coroutine_frames.h"
#include "core/foundations/ecc.h"
#include "core/foundations/secure_random.h"
#include "core/network/async_sleep.h"
#include "core/p2p/p2p_cmd.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/p2p_frame.h"
#include "core/p2p/p2p_messages_base.h"
#include "core/p2p/p2p_stream.h"

namespace halvoren::regtest {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The order must match PeerFault's declaration: peer_fault_from_name casts the array index to the
// enum, and peer_fault_name indexes the array by the enum value.
constexpr const char *kFaultNames[] = {"none", "junk", "oversize", "bad_checksum", "truncated", "silent",
                                       "deaf", "slow", "verack_first", "no_verack", "bad_spork_sig",
                                       "bad_islock", "wrong_quorum_islock", "mnlistdiff_wrong_root",
                                       "mnlistdiff_wrong_branch"};

Bytes ip_field(const std::string &host) {
  Bytes out(16, 0);
  const auto v4 = asio::ip::make_address_v4(host).to_bytes();
  out[10] = out[11] = 0xff;
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

// Fills all 8 bytes from random_fill; the version and ping nonces come from here.
uint64_t random_u64() {
  uint64_t v = 0;
  random_fill(reinterpret_cast<uint8_t *>(&v), sizeof v);
  return v;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Modes whose connections hear no announcements once the handshake is done.
bool keeps_quiet(PeerFault fault) {
  return fault == PeerFault::silent || fault == PeerFault::deaf || fault == PeerFault::no_verack ||
         fault == PeerFault::oversize || fault == PeerFault::truncated;
}

}  // namespace

PeerFault peer_fault_from_name(const std::string &name) {
  for (size_t i = 0; i < std::size(kFaultNames); ++i)
    if (name == kFaultNames[i]) return static_cast<PeerFault>(i);
  std::string all;
  for (const char *n : kFaultNames) all += (all.empty() ? "" : ", ") + std::string(n);
  throw std::invalid_argument("unknown peer fault " + name + " (one of " + all + ")");
}

std::string peer_fault_name(PeerFault fault) { return kFaultNames[static_cast<size_t>(fault)]; }

struct SimulatedPeers::Impl : std::enable_shared_from_this<Impl> {
  // One connection. Everything it sends goes through its queue, so that announcements
  // made from outside never interleave with the answers of its own loop.
  struct Session {
    std::shared_ptr<tcp::socket> socket;
    PeerFault fault = PeerFault::none;
    // Set when the wallet's version arrives; the deaf mode and announce_islock read it.
    bool handshake_done = false;
    std::deque<Bytes> outbox;
    // True while a drain coroutine runs for this session, so post() never starts a second writer
    // and two async_writes never overlap on one socket.
    bool writing = false;
  };

  struct Peer {
    size_t index = 0;
    std::string host;
    uint16_t port = 0;
    PeerFault fault = PeerFault::none;
    std::unique_ptr<tcp::acceptor> acceptor;
    // The connections open now; serve removes its own session on exit, and connections() counts
    // what is left.
    std::list<std::shared_ptr<Session>> sessions;
  };

  Impl(asio::io_context &io, std::function<int()> h, std::shared_ptr<const SporkTable> sporks,
       std::shared_ptr<InstantLocks> locks)
      : io(io), height(std::move(h)), sporks(std::move(sporks)), locks(std::move(locks)) {}

  asio::io_context &io;
  // May be empty, in which case the version announces height 0.
  std::function<int()> height;
  // Empty until set_mnlistdiff_source is called; while it is empty, getmnlistd goes unanswered.
  SimulatedPeers::MNListDiffSource mnlistdiff;
  std::shared_ptr<const SporkTable> sporks;
  std::shared_ptr<InstantLocks> locks;
  std::vector<std::unique_ptr<Peer>> peers;
  // Set by stop(); it makes accept_loop return and announce_islock do nothing.
  bool stopped = false;

  std::string text(const Peer &p) const { return p.host + ":" + std::to_string(p.port); }

  // The receiving address is the wallet's remote address and the sending one is this peer's host
  // and bound port. start_height is read at each call, so every connection announces the height
  // current when its version is built.
  Bytes version_payload(const Peer &p, const std::string &remote) const {
    ZunoVersionMsg v;
    v.version = 70216;
    v.services = 1;
    v.timestamp = unix_now();
    v.recv_services = 0;
    v.recv_ip = ip_field(remote);
    v.trans_services = 1;
    v.trans_ip = ip_field(p.host);
    v.trans_port = p.port;
    v.nonce = random_u64();
    v.user_agent = "/Zuno regtest peer:" + std::to_string(p.index) + "/";
    v.start_height = height ? height() : 0;
    v.relay = 1;
    return v.serialize();
  }

  Bytes addr_payload(const Peer &self) const {
    // Written here: the codec only reads "addr".
    ZunoAddrMsg msg;
    // Lists every peer except self, which is found by pointer. Each entry is stamped with the
    // current time in seconds, truncated to 32 bits.
    for (const auto &p : peers) {
      if (p.get() == &self) continue;
      ZunoNetIPAddr a;
      a.time = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
      a.services = 1;
      a.ip = ip_field(p->host);
      a.port = p->port;
      msg.addresses.push_back(a);
    }
    return msg.serialize();
  }

  // The frame as the peer's fault mode has it go out.
  static Bytes wire(PeerFault fault, const std::string &cmd, const Bytes &payload) {
    Bytes good = frame_message(TESTNET_START_STR, cmd, payload);
    // Prepends 5 to 64 bytes (a random byte mod 60, plus 5), each mapped into 0x20..0x7e, to the
    // intact frame.
    if (fault == PeerFault::junk) {
      // Printable junk never holds the start string's high bytes.
      Bytes out = random_bytes(5 + random_bytes(1)[0] % 60);
      for (uint8_t &b : out) b = static_cast<uint8_t>(0x20 + b % 0x5f);
      out.insert(out.end(), good.begin(), good.end());
      return out;
    }
    // The garbled copy keeps its length field, so a reader can take in the whole bad frame, fail
    // its checksum and then find the good copy right after it. Byte 20 is the first checksum byte
    // after the length at 16..19, and every payload byte is flipped as well.
    if (fault == PeerFault::bad_checksum) {
      Bytes bad = good;
      bad[20] ^= 0x5a;
      for (size_t i = FRAME_HEADER_SIZE; i < bad.size(); ++i) bad[i] ^= 0xa5;
      bad.insert(bad.end(), good.begin(), good.end());
      return bad;
    }
    return good;
  }

  // Queues one message; a writer drains the queue while it is not empty.
  void post(const std::shared_ptr<Session> &session, const std::string &cmd, const Bytes &payload) {
    // Nothing is queued on a closed socket, so posts made after a write error or after stop() are
    // dropped.
    if (!session->socket->is_open()) return;
    session->outbox.push_back(wire(session->fault, cmd, payload));
    // A running drain will reach the new item; starting a second one would put two writes on the
    // socket at once.
    if (session->writing) return;
    session->writing = true;
    asio::co_spawn(io, drain(session), asio::detached);
  }

  // Moves the front item out before awaiting, so the write buffer lives in this frame. A failed
  // write closes the socket, which ends the loop, and whatever is still queued is discarded. self
  // keeps Impl alive until the writer finishes.
  asio::awaitable<void> drain(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    boost::system::error_code ec;
    while (!session->outbox.empty() && session->socket->is_open()) {
      const Bytes bytes = std::move(session->outbox.front());
      session->outbox.pop_front();
      co_await asio::async_write(*session->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) session->socket->close(ec);
    }
    session->outbox.clear();
    session->writing = false;
  }

  // One "spork" message per entry of the table, signed now.
  void send_sporks(const std::shared_ptr<Session> &session) {
    // bad_spork_sig connections sign with wrong_spork_key(). All spork messages of one request
    // share one timestamp.
    const ECPrivkey &key = session->fault == PeerFault::bad_spork_sig ? wrong_spork_key() : regtest_spork_key();
    const int64_t now = unix_now();
    for (const auto &[id, value] : sporks->entries()) post(session, "spork", sign_spork(id, value, now, key).serialize());
  }

  // The locks asked for that this network keeps; other items are not ours to give.
  void send_islocks(const std::shared_ptr<Session> &session, const Bytes &getdata) {
    BCDataStream in(getdata);
    const ZunoGetDataMsg request = ZunoGetDataMsg::read(in);
    // Only MSG_ISLOCK items for which locks has a payload are answered. Every other item gets no
    // reply at all.
    for (const ZunoInventory &item : request.inventory) {
      if (item.type != static_cast<uint32_t>(ZunoType::MSG_ISLOCK)) continue;
      if (std::optional<Bytes> payload = locks->payload(item.hash)) post(session, "islock", *payload);
    }
  }

  asio::awaitable<void> serve(Peer *peer, std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    const PeerFault fault = session->fault;
    tcp::socket &socket = *session->socket;
    boost::system::error_code ec;
    const std::string remote = socket.remote_endpoint(ec).address().to_string();
    try {
      // Sends only a header: an empty version frame whose length field is rewritten, low byte
      // first, to PAYLOAD_LIMIT + 1. For example, a length of 0x02000001 goes out as 01 00 00 02.
      // The read loop below still runs and answers whatever arrives.
      if (fault == PeerFault::oversize) {
        Bytes header = frame_message(TESTNET_START_STR, "version", {});
        const uint32_t len = PAYLOAD_LIMIT + 1;
        for (int i = 0; i < 4; ++i) header[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
        co_await asio::async_write(socket, asio::buffer(header), asio::use_awaitable);
      } else if (fault == PeerFault::truncated) {
        const Bytes frame = frame_message(TESTNET_START_STR, "version", version_payload(*peer, remote));
        // Sends half the frame, rounded down. The socket is then closed, so the read loop below is
        // skipped and the session ends.
        co_await asio::async_write(socket, asio::buffer(frame.data(), frame.size() / 2), asio::use_awaitable);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
      } else if (fault != PeerFault::silent) {
        if (fault == PeerFault::verack_first) post(session, "verack", {});
        post(session, "version", version_payload(*peer, remote));
      }
      ZunoFrameReader reader(TESTNET_START_STR);
      // reader keeps partial frames across reads, so a frame split over several 64 KiB reads is
      // still assembled.
      std::vector<uint8_t> buf(65536);
      while (socket.is_open()) {
        const size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        reader.feed(buf.data(), n);
        while (std::optional<ZunoFrame> f = reader.next()) {
          // Frames with a bad checksum are dropped, and silent drops every frame.
          if (!f->checksum_ok || fault == PeerFault::silent) continue;
          if (fault == PeerFault::deaf && session->handshake_done) continue;
          const ZunoCmd msg(f->cmd, f->payload);
          if (msg.cmd == "version") {
            // no_verack answers with a ping instead, and verack_first already sent its verack.
            // handshake_done is set for every mode that reaches this point, including no_verack,
            // which is why announce_islock also needs keeps_quiet.
            if (fault == PeerFault::no_verack) {
              ZunoPingMsg ping;
              ping.nonce = random_u64();
              post(session, "ping", ping.serialize());
            } else if (fault != PeerFault::verack_first) {
              post(session, "verack", {});
            }
            session->handshake_done = true;
          } else if (msg.cmd == "ping") {
            // get yields null when the payload does not read as a ping; such a ping goes
            // unanswered.
            if (const auto *ping = msg.get<ZunoPingMsg>()) {
              ZunoPongMsg pong;
              pong.nonce = ping->nonce;
              // slow waits inside the read loop, so any frames after this ping are delayed too.
              if (fault == PeerFault::slow) co_await sleep_for(std::chrono::milliseconds(300));
              post(session, "pong", pong.serialize());
            }
          } else if (msg.cmd == "getaddr") {
            post(session, "addr", addr_payload(*peer));
          } else if (msg.cmd == "getsporks") {
            send_sporks(session);
          } else if (msg.cmd == "getdata") {
            send_islocks(session, f->payload);
          } else if (msg.cmd == "getmnlistd" && mnlistdiff) {
            if (std::optional<Bytes> diff = mnlistdiff(f->payload, fault)) post(session, "mnlistdiff", *diff);
          }
        }
      }
    } catch (const std::exception &) {
      // The wallet went away or sent what this peer does not read: the session ends.
    }
    // Reached on every exit, including EOF or a read error thrown by use_awaitable. Removing the
    // session makes connections() and announce_islock forget it.
    socket.close(ec);
    peer->sessions.remove(session);
  }

  asio::awaitable<void> accept_loop(Peer *peer) {
    auto self = shared_from_this();
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      co_await peer->acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      // stop() closes the acceptor, which completes the pending accept; the loop then returns
      // instead of retrying.
      if (stopped || !peer->acceptor->is_open()) co_return;
      // Any other accept error skips this socket, and accepting continues.
      if (ec) continue;
      auto s = std::make_shared<Session>();
      s->socket = std::move(socket);
      // The fault is copied at accept time, so set_fault changes only connections made after it.
      s->fault = peer->fault;
      peer->sessions.push_back(s);
      asio::co_spawn(io, serve(peer, std::move(s)), asio::detached);
    }
  }
};

SimulatedPeers::SimulatedPeers(asio::io_context &io, std::function<int()> height,
                               std::shared_ptr<const SporkTable> sporks, std::shared_ptr<InstantLocks> locks)
    : impl_(std::make_shared<Impl>(io, std::move(height), std::move(sporks), std::move(locks))) {}

// Closes the listeners and connections; Impl itself lives on while coroutines still hold it.
SimulatedPeers::~SimulatedPeers() { stop(); }

// Every host is bound before any accept loop starts, so getaddr on any connection lists all the
// peers. With port 0, each acceptor gets its own free port, which is read back from
// local_endpoint.
void SimulatedPeers::start(const std::vector<std::string> &hosts, uint16_t port) {
  for (const std::string &host : hosts) {
    auto p = std::make_unique<Impl::Peer>();
    p->index = impl_->peers.size();
    p->host = host;
    tcp::endpoint ep(asio::ip::make_address(host), port);
    p->acceptor = std::make_unique<tcp::acceptor>(impl_->io);
    p->acceptor->open(ep.protocol());
    p->acceptor->set_option(tcp::acceptor::reuse_address(true));
    p->acceptor->bind(ep);
    p->acceptor->listen();
    p->port = p->acceptor->local_endpoint().port();
    impl_->peers.push_back(std::move(p));
  }
  for (auto &p : impl_->peers) asio::co_spawn(impl_->io, impl_->accept_loop(p.get()), asio::detached);
}

// Repeated calls do nothing because of stopped. Shutting a session down makes its pending read
// fail, so serve leaves its loop and removes the session. The peers stay listed with their ports.
void SimulatedPeers::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  for (auto &p : impl_->peers) {
    if (p->acceptor) p->acceptor->close(ec);
    for (auto &s : p->sessions) {
      s->socket->shutdown(tcp::socket::shutdown_both, ec);
      s->socket->close(ec);
    }
  }
}

size_t SimulatedPeers::count() const { return impl_->peers.size(); }

std::string SimulatedPeers::peer_text(size_t index) const { return impl_->text(*impl_->peers.at(index)); }

// Affects only connections accepted later; see accept_loop.
void SimulatedPeers::set_fault(size_t index, PeerFault fault) { impl_->peers.at(index)->fault = fault; }

PeerFault SimulatedPeers::fault(size_t index) const { return impl_->peers.at(index)->fault; }

size_t SimulatedPeers::connections(size_t index) const { return impl_->peers.at(index)->sessions.size(); }

json::Value SimulatedPeers::to_json() const {
  json::Array out;
  for (const auto &p : impl_->peers)
    out.push_back(json::Object{{"index", static_cast<int64_t>(p->index)},
                               {"host", p->host},
                               {"port", static_cast<int64_t>(p->port)},
                               {"peer", impl_->text(*p)},
                               {"fault", peer_fault_name(p->fault)},
                               {"connections", static_cast<int64_t>(p->sessions.size())}});
  return out;
}

void SimulatedPeers::set_mnlistdiff_source(MNListDiffSource source) { impl_->mnlistdiff = std::move(source); }

void SimulatedPeers::announce_islock(const std::string &txid) {
  Impl &m = *impl_;
  // Does nothing once stopped, or when locks holds no lock for txid.
  if (m.stopped || !m.locks->find(txid)) return;
  for (auto &p : m.peers) {
    for (auto &s : p->sessions) {
      if (!s->handshake_done || keeps_quiet(s->fault)) continue;
      // The lock's signing follows the session's fault: the wrong key for bad_islock, the wrong
      // quorum for wrong_quorum_islock, and a good signature otherwise.
      const LockSigning signing = s->fault == PeerFault::bad_islock            ? LockSigning::wrong_key
                                  : s->fault == PeerFault::wrong_quorum_islock ? LockSigning::wrong_quorum
                                                                               : LockSigning::good;
      const std::optional<Bytes> hash = m.locks->inventory_hash(txid, signing);
      // No inventory hash for this signing means this session gets no announcement.
      if (!hash) continue;
      ZunoInvMsg inv;
      inv.inventory.push_back(ZunoInventory{static_cast<uint32_t>(ZunoType::MSG_ISLOCK), *hash});
      // Goes through post(), so the inv never splits an answer that the session's own loop is
      // writing.
      m.post(s, "inv", inv.serialize());
    }
  }
}

}  // namespace halvoren::regtest
