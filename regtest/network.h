// The whole local network: one or more index servers over chains it mines, the faucet,
// and the control interface that mines, pays, reorganises and switches faults. Runs its
// own event loop thread; the C++ calls below are safe from any other thread. The
// control interface is JSON-RPC 2.0, one message per line, on its own port; a client
// must first call "auth" with the token from the state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/json.h"
#include "regtest/chain.h"
#include "regtest/tls_identity.h"

namespace halvoren::regtest {

struct NetworkOptions {
  int servers = 1;
  std::string host = "127.0.0.1";
  // Server i listens on hosts[i] when given (the control port stays on `host`): on
  // 127.0.0.1, 127.0.0.2, ... a wallet sees each server as a host of its own.
  std::vector<std::string> hosts;
  // Ports of server 0; server i takes port + i. 0: any free port for every server.
  uint16_t tcp_port = 0;
  uint16_t ssl_port = 0;
  bool tls = true;
  // With `tls`, the identity the servers present; none: a self-signed one made at start.
  std::optional<TlsIdentity> tls_identity;
  bool control = true;        // listen for control clients
  uint16_t control_port = 0;  // 0: any free port
  // Where the chain, the faucet's key and the state file are kept between runs; none:
  // everything lives in memory and dies with the network.
  std::optional<std::filesystem::path> data_dir;
  // Blocks mined at start on a new chain (the faucet's first coins mature after 100).
  int initial_blocks = 110;
  std::function<int64_t()> clock;  // block times; the system clock by default
  // Simulated peers of the coin's peer protocol: peer i on 127.0.0.(i+1), all on
  // `peer_port` (0: each on any free port).
  int peers = 0;
  uint16_t peer_port = 0;
  // A simulated masternode set of this many (appearing at height 2 on a new chain) with
  // its quorums, which then sign the instant locks; none: off.
  std::optional<int> masternodes;
};

class RegtestNetwork {
 public:
  explicit RegtestNetwork(NetworkOptions options);
  ~RegtestNetwork();
  RegtestNetwork(const RegtestNetwork &) = delete;
  RegtestNetwork &operator=(const RegtestNetwork &) = delete;

  // Opens or creates the chain, starts listening and runs the loop thread. Throws when a
  // port cannot be bound or the chain file is damaged.
  void start();
  // Stops every server, keeps the chain (with a data directory) and ends the loop
  // thread. Idempotent.
  void stop();
  // Blocks until a control client or request_stop() asks the network to stop.
  void wait_for_stop_request();
  void request_stop();

  // One control call, as a control client would make it: "info", "mine", "send",
  // "reorg", "diverge", "join", "fault", "faults", "clear_faults", "new_certificate",
  // "peers" (the simulated peers), "peer_fault" (PEER, MODE: the mode of its next
  // connections; modes in regtest/zuno_peers.h), "sporks" (the table the peers sign,
  // {name: value}; with NAME, VALUE: sets one), "quorum" (the quorum that signs instant
  // locks: llmq_type, quorum_hash, public_key), "islock" (TXID: the hex of the lock of
  // a transaction the network accepted),
  // "address" (history and balance of an address), "transaction" (raw hex), "stop".
  // With masternodes on: "masternodes" (the list at the tip), "quorums" (the active
  // commitments at the tip, serialized as hex), "masternode_add" (its
  // ProRegTx hash), "masternode_change" (HASH, "IP:PORT" or "operator_key"),
  // "masternode_remove" (HASH); changes take effect in the next block mined.
  // Throws RpcError for a refused call.
  json::Value control(const std::string &method, const json::Array &params = {});

  // What scripts need: every server's texts and ports, the control port and token, the
  // spork address.
  json::Value state() const;
  // "127.0.0.1:PORT:t" (or ":s") of server `index`.
  std::string server_text(int index, bool tls = false) const;
  uint16_t control_port() const;
  std::string faucet_address() const;

  // Conveniences over control() for tests.
  std::vector<std::string> mine(int count, const std::optional<std::string> &address = std::nullopt, int server = 0);
  std::string send(const std::string &address, int64_t mivs, int server = 0);
  int height(int server = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoren::regtest
