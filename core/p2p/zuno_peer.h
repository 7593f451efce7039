// One connection to a Zuno full node or masternode: TCP, directly or through a SOCKS
// proxy; the version handshake; framed messages checked and decoded; pings answered and
// round trips measured; sporks checked; announced instant locks asked for; one
// masternode-list diff request at a time. What arrives goes to the ZunoPeerOwner. A
// peer never reconnects: its owner drops it and makes a new one. The owner spawns run()
// (in its task group) and cancels it to stop the peer.
//
// Everything but the counters runs on the event loop the peer was made for. The
// counters, ping_time() and is_active() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/logging.h"
#include "core/network/async_mutex.h"
#include "core/network/socks.h"
#include "core/p2p/p2p_cmd.h"
#include "core/p2p/p2p_frame.h"
#include "core/p2p/p2p_messages_base.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/p2p/zuno_peer_owner.h"

namespace halvoren {

inline constexpr int32_t ZUNO_PROTO_VERSION = 70216;
inline constexpr size_t READ_LIMIT = 65536;

struct ZunoPeerOptions {
  StartString start = TESTNET_START_STR;
  uint16_t default_port = 19999;  // announced as our own port
  int32_t start_height = 0;       // the local chain's height
  std::optional<SocksProxy> proxy;
  // A mixing connection asks for dstx instead of islocks and hands the mixing messages on.
  bool mixing = false;
  bool debug = false;  // log every message
  // Where spork signatures are checked; none: on the loop.
  std::optional<boost::asio::any_io_executor> worker;
  // The network's Generic timeout: for the handshake, and for the answer to any write.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration monitor_interval = std::chrono::seconds(1);
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(300);
  // A ping waits until the connection has been idle this long, looking every idle_step.
  std::chrono::steady_clock::duration ping_idle = std::chrono::seconds(1);
  std::chrono::steady_clock::duration idle_step = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration message_pause = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration mnlistdiff_timeout = std::chrono::seconds(30);
};

class ZunoPeer : public std::enable_shared_from_this<ZunoPeer> {
 public:
  // `peer` is "host:port" (PeerTextError otherwise). `owner` must outlive run().
  static std::shared_ptr<ZunoPeer> create(boost::asio::any_io_executor executor, const std::string &peer,
                                          ZunoPeerOwner &owner, ZunoPeerOptions options = {});
  ~ZunoPeer();
  ZunoPeer(const ZunoPeer &) = delete;
  ZunoPeer &operator=(const ZunoPeer &) = delete;

  // The whole life of the connection; run it once. Never throws: however it ends (the
  // peer's fault, close(), cancellation) the owner's connection_down() is called with
  // the reason, and wait_ready() gives false from then on.
  boost::asio::awaitable<void> run();
  // True once the handshake is done, false when the connection ended first or `timeout`
  // passed.
  boost::asio::awaitable<bool> wait_ready(std::chrono::steady_clock::duration timeout);
  // Frames and sends one message. SerializationError for a command over 12 characters;
  // NetworkException when the connection is not open.
  boost::asio::awaitable<void> send_msg(std::string_view cmd, const Bytes &payload = {});
  // Ends the connection quietly; run() then reports an empty reason.
  void close();
  // Marks the peer for a ban (none: for ever); the owner records it when the connection
  // goes down.
  void ban(const std::string &msg, std::optional<std::chrono::seconds> duration);
  // The masternode-list diff between two blocks (hashes in internal order). One request
  // at a time (NetworkException "mnlistdiff request already running"); the slot is free
  // again however the request ends. RequestTimedOut after mnlistdiff_timeout;
  // NetworkException when the connection ends meanwhile.
  boost::asio::awaitable<ZunoMNListDiffMsg> getmnlistd(const Bytes &base_block_hash, const Bytes &block_hash);

  const std::string &peer() const { return peer_; }
  const std::string &host() const { return host_; }
  uint16_t port() const { return port_; }
  bool is_mixing() const { return options_.mixing; }
  bool ready() const { return ready_; }
  bool is_open() const { return open_; }
  // The peer's version message, once received.
  const std::optional<ZunoVersionMsg> &version() const { return version_; }
  const std::optional<std::string> &ban_msg() const { return ban_msg_; }
  std::optional<std::chrono::system_clock::time_point> ban_till() const { return ban_till_; }
  bool diff_request_running() const { return diff_running_; }

  // Something was read or written within `within`.
  bool is_active(std::chrono::steady_clock::duration within = std::chrono::seconds(1)) const;
  // The last ping round trip in milliseconds.
  std::optional<int64_t> ping_time() const;
  uint64_t read_bytes() const { return read_bytes_; }
  uint64_t write_bytes() const { return write_bytes_; }
  // Messages dropped for a bad checksum.
  uint64_t dropped_messages() const { return dropped_; }

  // Set by the peer network once it sent "getsporks" / "getaddr" here.
  std::atomic<bool> sporks_done{false};
  std::atomic<bool> getaddr_done{false};

 private:
  ZunoPeer(boost::asio::any_io_executor executor, std::string peer, ZunoPeerOwner &owner, ZunoPeerOptions options);

  boost::asio::awaitable<void> connect_and_serve();
  boost::asio::awaitable<void> open_connection();
  boost::asio::awaitable<void> handshake();
  boost::asio::awaitable<void> send_version();
  // The next good message; none once the connection was closed locally.
  boost::asio::awaitable<std::optional<ZunoCmd>> read_next_msg();
  boost::asio::awaitable<void> process_messages();
  boost::asio::awaitable<bool> handle(const ZunoCmd &msg);
  boost::asio::awaitable<void> handle_inv(const ZunoInvMsg &inv);
  boost::asio::awaitable<void> handle_spork(const ZunoSporkMsg &spork);
  boost::asio::awaitable<void> send_ping();
  boost::asio::awaitable<void> pinging();
  boost::asio::awaitable<void> monitor();
  // Suspends until wake_waiters() or `deadline`. Whatever ends the wait (cancellation
  // included) leaves no trace behind.
  boost::asio::awaitable<void> wait_for_change(std::chrono::steady_clock::time_point deadline);
  void wake_waiters();
  void note_read(size_t n);
  void note_write(size_t n);
  void log_msg(const char *dir, const std::string &text) const;

  boost::asio::any_io_executor executor_;
  std::string peer_;
  std::string host_;
  uint16_t port_ = 0;
  ZunoPeerOwner &owner_;
  ZunoPeerOptions options_;
  Logger logger_;

  boost::asio::ip::tcp::socket socket_;
  ZunoFrameReader reader_;
  Bytes read_buf_;
  uint64_t pending_since_frame_ = 0;  // bytes fed since the last whole frame
  AsyncMutex write_lock_;
  std::vector<boost::asio::steady_timer *> waiters_;
  // Room for one received masternode-list diff.
  std::optional<ZunoMNListDiffMsg> mnlistdiff_;

  bool open_ = false;
  bool closed_locally_ = false;
  bool ready_ = false;
  bool ended_ = false;
  bool diff_running_ = false;
  std::optional<ZunoVersionMsg> version_;
  std::optional<std::string> ban_msg_;
  std::optional<std::chrono::system_clock::time_point> ban_till_;
  std::optional<uint64_t> ping_nonce_;
  std::chrono::steady_clock::time_point ping_start_{};

  // Read from other threads. Times are steady-clock ticks; 0 is "never".
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> write_bytes_{0};
  std::atomic<int64_t> read_time_{0};
  std::atomic<int64_t> write_time_{0};
  // The first write that no read has followed yet: the monitor's clock.
  std::atomic<int64_t> unanswered_since_{0};
  std::atomic<int64_t> ping_time_ms_{-1};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace halvoren
