// One index server of the local network: the Halvoren server protocol (JSON-RPC 2.0, one
// message per line) over TCP and TLS, answered from a Chain, with the notifications of
// new tips and new script-hash statuses. Fault switches make it misbehave on purpose,
// for clients' tests against hostile servers. Lives on one io_context thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "regtest/chain.h"
#include "regtest/line_server.h"
#include "regtest/masternodes.h"
#include "regtest/tls_identity.h"

namespace halvoren::regtest {

// The protocol version this server speaks.
inline constexpr char SERVER_PROTOCOL_VERSION[] = "1.4.2";
// Incoming lines longer than this end the session (a raw transaction of the largest
// allowed size is half of it).
inline constexpr size_t MAX_REQUEST_LINE = 4 * 1024 * 1024;
// Longest history a script hash may have; beyond it its requests are refused with
// "history too large", as index servers refuse what they will not send.
inline constexpr size_t MAX_HISTORY_ITEMS = 10000;
// Most headers one "blockchain.block.headers" reply carries.
inline constexpr int MAX_HEADERS_PER_REPLY = 2016;

// JSON-RPC error codes of the protocol.
inline constexpr int RPC_PARSE_ERROR = -32700;
inline constexpr int RPC_INVALID_REQUEST = -32600;
inline constexpr int RPC_METHOD_NOT_FOUND = -32601;
inline constexpr int RPC_INVALID_PARAMS = -32602;
inline constexpr int RPC_BAD_REQUEST = 1;  // a well-formed request the server cannot serve
inline constexpr int RPC_EXCESSIVE_RESOURCE_USAGE = -101;
inline constexpr int RPC_SERVER_BUSY = -102;

// A JSON-RPC error reply.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string &message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// How a server misbehaves. Every switch is off in a new server.
struct ServerFaults {
  std::optional<std::string> protocol_version;  // "server.version" answers this version
  bool short_chunk = false;          // "blockchain.block.headers" gives one header fewer
  bool history_without_fee = false;  // mempool history items lack "fee"
  int future_heights = 0;            // mined history items (and statuses) this many blocks too high
  bool equal_fee_rates = false;      // the fee histogram repeats a rate
  bool wrong_transaction = false;    // "blockchain.transaction.get" answers another transaction
  bool bad_merkle = false;           // Merkle branches with one hash changed
  bool no_fee_estimates = false;     // "blockchain.estimatefee" answers -1
  bool unsolicited_request = false;  // a request to the client after "server.version"
  bool mn_wrong_list_root = false;   // "protx.diff" lists an entry its coinbase does not commit to
  bool mn_wrong_branch = false;      // "protx.diff" ties its coinbase to the wrong Merkle root
  // Requests for the header of this block ("blockchain.block.header", and
  // "blockchain.block.headers" ranges holding it) are never answered, while "protx.diff"
  // still answers for it.
  std::optional<int> mn_withheld_header;
  size_t overlong_reply = 0;         // replies padded to at least this many bytes
  std::map<std::string, int> errors;  // method ("*": any) -> error code answered instead
  std::set<std::string> stalled;      // methods ("*": any) never answered

  // Sets one switch by name: "protocol_version" (text), "short_chunk", "history_without_fee",
  // "equal_fee_rates", "wrong_transaction", "bad_merkle", "no_fee_estimates",
  // "unsolicited_request", "mn_wrong_list_root", "mn_wrong_branch" (true/false), "mn_withheld_header" (height; null clears), "overlong_reply" (bytes), "future_heights" (blocks), "error" ({"method": m,
  // "code": c} or {"method": m, "code": null} to clear; c may be "method_not_found",
  // "busy" or "excessive_resource_usage"), "stall" ({"method": m, "on": bool}).
  // Throws std::invalid_argument for an unknown name or a value of the wrong kind.
  void set(const std::string &name, const json::Value &value);
  json::Value to_json() const;
};

// What a server tells clients about itself and its network.
struct ServerInfo {
  std::string banner;
  std::string donation_address;
  // The other servers of the network, as "server.peers.subscribe" lists them.
  std::function<json::Value()> peers;
};

class IndexServer {
 public:
  IndexServer(boost::asio::io_context &io, int index, std::shared_ptr<Chain> chain, ServerInfo info);
  ~IndexServer();
  IndexServer(const IndexServer &) = delete;
  IndexServer &operator=(const IndexServer &) = delete;

  // Starts listening on `host`; 0 takes any free port. No TLS listener without an identity.
  void start(const std::string &host, uint16_t tcp_port, uint16_t ssl_port, const TlsIdentity *tls);
  void stop();
  uint16_t tcp_port() const;
  uint16_t ssl_port() const;
  int index() const { return index_; }
  size_t session_count() const;

  const std::shared_ptr<Chain> &chain() const { return chain_; }
  // Follows another chain from now on (clients hear of its tip and statuses).
  void set_chain(std::shared_ptr<Chain> chain);
  // Tells subscribed clients what changed on the chain this server follows.
  void notify(const ChainChanges &changes);
  // Connections accepted from now on see this certificate.
  void set_tls_identity(const TlsIdentity &tls);

  ServerFaults &faults() { return faults_; }

 private:
  struct ClientState;

  void on_open(const std::shared_ptr<LineSession> &s);
  void on_line(const std::shared_ptr<LineSession> &s, const std::string &line);
  void on_close(const std::shared_ptr<LineSession> &s);
  // The reply to one request, or nothing for a notification or a stalled method.
  std::optional<json::Value> answer(ClientState &client, const json::Value &request);
  void send(ClientState &client, const json::Value &message);
  json::Value header_notification() const;
  // The result of one method; throws RpcError.
  json::Value dispatch(ClientState &client, const std::string &method, const json::Array &params);

  json::Value server_version(ClientState &client, const json::Array &params);
  json::Value block_headers(const json::Array &params);
  json::Value fee_histogram();
  json::Value transaction_get(const json::Array &params);
  json::Value merkle(const json::Array &params);
  json::Value id_from_pos(const json::Array &params);
  json::Value history(const json::Array &params);
  json::Value broadcast(const json::Array &params);
  json::Value scripthash_subscribe(ClientState &client, const json::Array &params);
  // A history height as this server reports it (see ServerFaults::future_heights), and
  // the status of the history so reported.
  int64_t reported_height(int64_t height) const;
  std::optional<std::string> reported_status(const std::string &scripthash) const;
  json::Value scripthash_unsubscribe(ClientState &client, const json::Array &params);

  boost::asio::io_context &io_;
  int index_;
  std::shared_ptr<Chain> chain_;
  ServerInfo info_;
  ServerFaults faults_;
  Logger logger_;
  std::unique_ptr<LineServer> tcp_;
  std::unique_ptr<LineServer> ssl_;
  std::unordered_map<uint64_t, std::unique_ptr<ClientState>> clients_;
  // Changes a broadcast made, handed to the owner to notify every server on the chain.
  std::function<void(const ChainChanges &)> on_broadcast_;

 public:
  // Set by the network: runs after a broadcast changed the chain.
  void set_broadcast_listener(std::function<void(const ChainChanges &)> fn) { on_broadcast_ = std::move(fn); }
  // Set by the network when masternodes are on: "protx.diff" and "protx.info" answer from
  // `mns` while this server follows `chain` (the one whose coinbases carry its roots).
  void set_masternodes(std::shared_ptr<const MasternodeSet> mns, std::weak_ptr<const Chain> chain) {
    mns_ = std::move(mns);
    mns_chain_ = std::move(chain);
  }

 private:
  std::shared_ptr<const MasternodeSet> mns_;
  std::weak_ptr<const Chain> mns_chain_;
};

}  // namespace halvoren::regtest
