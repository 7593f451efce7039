// Simulated Zuno full nodes for the local network: each listens on a host of its own
// and speaks the coin's peer protocol far enough for a wallet's peer connections (the
// version handshake, ping/pong, getaddr answered with the other simulated peers,
// getsporks answered with the network's signed sporks, instant locks announced for
// every transaction the network accepts and handed out on getdata, getmnlistd answered
// with an mnlistdiff when the network simulates masternodes). Other requests are ignored. A peer can be switched into a fault mode that its next connections
// suffer. Everything lives on the network's io_context; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/foundations/json.h"
#include "regtest/instant_locks.h"
#include "regtest/sporks.h"

namespace halvoren::regtest {

enum class PeerFault {
  none,
  junk,          // junk bytes before every frame (the frames themselves are good)
  oversize,      // a frame header claiming more than 32 MiB instead of the version
  bad_checksum,  // every frame follows a garbled copy of it with a wrong checksum
  truncated,     // half the version frame, then the connection closes
  silent,        // accepts and reads, never says a thing
  deaf,          // completes the handshake, then ignores everything (no pongs)
  slow,          // healthy, but every pong leaves 300 ms late (a peer far away)
  verack_first,  // says "verack" before its "version" (a valid handshake)
  no_verack,     // answers our version with a "ping" instead of a "verack"
  bad_spork_sig,  // signs its sporks with a key that is not the spork key
  bad_islock,     // signs its instant locks with a key outside the quorum
  wrong_quorum_islock,  // signs its instant locks with a quorum that is not the responsible one
  mnlistdiff_wrong_root,    // mnlistdiff lists an entry its coinbase does not commit to
  mnlistdiff_wrong_branch,  // mnlistdiff ties its coinbase to the wrong Merkle root
};

// "none", "junk", ...; std::invalid_argument naming the modes for an unknown one.
PeerFault peer_fault_from_name(const std::string &name);
std::string peer_fault_name(PeerFault fault);

class SimulatedPeers {
 public:
  // `height` gives the chain height the peers announce; `sporks` what "getsporks"
  // gets; `locks` the instant locks they announce and hand out. Both are the network's
  // and change under the peers.
  SimulatedPeers(boost::asio::io_context &io, std::function<int()> height, std::shared_ptr<const SporkTable> sporks,
                 std::shared_ptr<InstantLocks> locks);
  ~SimulatedPeers();
  SimulatedPeers(const SimulatedPeers &) = delete;
  SimulatedPeers &operator=(const SimulatedPeers &) = delete;

  // One peer per host, all on `port` (0: any free port, each its own). Throws
  // boost::system::system_error when an address cannot be bound.
  void start(const std::vector<std::string> &hosts, uint16_t port);
  // Closes every listener and connection.
  void stop();

  size_t count() const;
  // "host:port" of peer `index`.
  std::string peer_text(size_t index) const;
  // std::out_of_range for an unknown peer.
  void set_fault(size_t index, PeerFault fault);
  PeerFault fault(size_t index) const;
  // Connections open now to peer `index`.
  size_t connections(size_t index) const;
  // [{"index", "host", "port", "peer", "fault", "connections"}].
  json::Value to_json() const;
  // Announces the lock of `txid` (display hex, kept in `locks`) with an "inv" on every
  // connection whose handshake is done, except those of the modes that keep quiet after
  // it (deaf, no_verack) or never get there. A bad_islock connection announces the
  // lock signed by the wrong key.
  void announce_islock(const std::string &txid);
  // Answers "getmnlistd" (the serialized request) with the payload of an "mnlistdiff",
  // made as a peer in `fault` makes it; nothing: no answer. Unset: getmnlistd is ignored.
  using MNListDiffSource = std::function<std::optional<Bytes>(const Bytes &request, PeerFault fault)>;
  void set_mnlistdiff_source(MNListDiffSource source);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren::regtest
