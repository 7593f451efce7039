// What a peer connection hands upwards. The peer network implements it for its own
// connections; a mixing session's connection reports through the same interface. Every
// call comes on the event loop, from inside the peer's run().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"

namespace halvoren {

class ZunoPeer;
struct ZunoCmd;
struct ZunoDsqMsg;
struct ZunoISLockMsg;
struct ZunoSporkMsg;

// Where spork signatures must lead: the chain's spork address, and whether the new
// hashing mode is the one to try first (SPORK_6_NEW_SIGS active).
struct SporkCheckContext {
  std::string spork_address;
  bool new_sigs_first = false;
};

class ZunoPeerOwner {
 public:
  virtual ~ZunoPeerOwner() = default;

  // The version handshake is done and "senddsq" sent: the peer may be used.
  virtual void peer_ready(ZunoPeer &peer) = 0;
  // The connection has ended; `reason` is empty when it was closed locally. Called
  // exactly once per run(), the last call for that run.
  virtual void connection_down(ZunoPeer &peer, const std::string &reason) = 0;
  // Bytes just read or written, for the network's totals.
  virtual void add_traffic(uint64_t read_bytes, uint64_t write_bytes) = 0;
  // Peer texts ("ip:port") from an "addr" message.
  virtual void found_peers(const std::vector<std::string> &peers) = 0;
  // An announced instant lock: true when its hash was not seen before (remember it);
  // only then is it asked for.
  virtual bool note_islock_inv(const Bytes &hash) = 0;
  virtual void on_islock(ZunoPeer &peer, const ZunoISLockMsg &islock) = 0;
  virtual SporkCheckContext spork_context() = 0;
  // A spork whose signature has been checked.
  virtual void on_spork(ZunoPeer &peer, const ZunoSporkMsg &spork) = 0;
  // A mixing queue announcement on an ordinary connection.
  virtual void on_dsq(ZunoPeer &peer, const ZunoDsqMsg &dsq) = 0;
  // On a mixing connection: "dsq" with fReady (its signature is the session's to
  // check), "dssu", "dsf" and "dsc".
  virtual void on_mixing_msg(ZunoPeer &peer, const ZunoCmd &msg) = 0;
};

}  // namespace halvoren
