// The requests the wallet makes of an index server, each checked both ways: arguments
// before anything is sent, the reply before anything of it is used. A reply that does
// not have the promised shape throws RequestCorrupted on the first fault, naming the
// offending value and what was expected; error replies reach the caller as RPCError,
// time-outs and ended sessions as the session throws them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/decimal.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/network/header.h"
#include "core/network/network_errors.h"

namespace halvoren {

class NotificationSession;
struct NetworkParams;

// Checks of reply values. Each returns the value in the form the program uses and throws
// RequestCorrupted otherwise: "<value> should be <kind>", the value as one-line JSON,
// shortened when long (a server's text is never repeated raw).
namespace reply_check {

// One-line JSON of a reply value, cut at 100 characters ("..." added).
std::string repr(const json::Value &value);

int64_t integer(const json::Value &value);
int64_t non_negative_integer(const json::Value &value);
// Integer or fractional number.
Decimal number(const json::Value &value);
Decimal non_negative_number(const json::Value &value);
// Exactly 64 hex characters, either case; returned in lowercase.
std::string hash(const json::Value &value);
// Hex text of whole bytes (even length; empty counts).
const std::string &hex(const json::Value &value);
const std::string &text(const json::Value &value);
const json::Object &record(const json::Value &value);
const json::Array &list(const json::Value &value);
// The member `name` of a record; RequestCorrupted when it is missing.
const json::Value &field(const json::Object &record, std::string_view name);

}  // namespace reply_check

// A rate in coins per kB (exact decimal) as mivs per kB, truncated towards zero:
// 0.29 -> 29000000, 0.000000019 -> 1. Throws std::overflow_error past int64 and
// std::domain_error for NaN and infinities.
int64_t coins_per_kb_to_mivs_per_kb(const Decimal &coins_per_kb);

struct HeaderChunk {
  Bytes raw;  // `count` serialized headers of 80 bytes each
  int count = 0;
};

struct HistoryEntry {
  std::string txid;
  int64_t height = 0;          // 0: in the mempool, -1: in the mempool with unconfirmed parents
  std::optional<int64_t> fee;  // mivs; read for mempool entries only

  bool operator==(const HistoryEntry &) const = default;
};

struct Unspent {
  std::string txid;
  int64_t tx_pos = 0;
  int64_t value = 0;   // mivs
  int64_t height = 0;  // 0: in the mempool

  bool operator==(const Unspent &) const = default;
};

struct MerkleProof {
  int64_t block_height = 0;
  int64_t pos = 0;
  std::vector<std::string> merkle;  // branch hashes, lowercase display hex

  bool operator==(const MerkleProof &) const = default;
};

struct TxAtPosition {
  std::string txid;
  std::optional<std::vector<std::string>> merkle;  // only when asked for
};

struct ServerBalance {
  int64_t confirmed = 0;
  int64_t unconfirmed = 0;  // may be negative: see get_balance_for_scripthash

  bool operator==(const ServerBalance &) const = default;
};

// (fee rate in mivs per byte, virtual size in bytes), highest rate first.
using FeeHistogram = std::vector<std::pair<Decimal, int64_t>>;

// Requests over one session. Arguments that cannot be what a method takes are refused
// with std::invalid_argument before anything is sent (a fault of the calling code, not
// of the server): "<value> is not a txid", "<value> is not a block height",
// "<value> is not a scripthash", "<value> should be non-negative integer". Texts are
// taken by value: a coroutine starts when awaited, after the caller's temporaries are gone.
class ServerRequests {
 public:
  using Timeout = std::optional<std::chrono::milliseconds>;

  // `net`: the network donation addresses must belong to (none: the selected one).
  explicit ServerRequests(std::shared_ptr<NotificationSession> session, const NetworkParams *net = nullptr,
                          Logger logger = get_logger("interface.Interface"));

  const std::shared_ptr<NotificationSession> &session() const { return session_; }

  // "server.version" [client_name, PROTOCOL_VERSION]: the server's [software, version]
  // (any two values; the caller checks the version).
  boost::asio::awaitable<json::Array> server_version(std::string client_name);
  boost::asio::awaitable<void> ping();

  boost::asio::awaitable<BlockHeader> get_block_header(int height, Timeout timeout = std::nullopt);
  // `count` headers from `start`; a server that sends fewer is refused, so callers ask
  // for no more than the tip holds.
  boost::asio::awaitable<HeaderChunk> get_block_headers(int start, int count, Timeout timeout = std::nullopt);

  // Mivs per kB, or -1 when the server has no estimate for `blocks`.
  boost::asio::awaitable<int64_t> estimatefee(int blocks);
  // Mivs per kB.
  boost::asio::awaitable<int64_t> relayfee();
  boost::asio::awaitable<FeeHistogram> get_fee_histogram();

  boost::asio::awaitable<std::string> get_banner();
  // "" when the server gives none or one that is not an address of the network.
  boost::asio::awaitable<std::string> get_donation_address();
  // The raw list; parse_servers reads it.
  boost::asio::awaitable<json::Value> get_server_peers();

  // The transaction's hex, checked to be that transaction.
  boost::asio::awaitable<std::string> get_transaction(std::string txid, Timeout timeout = std::nullopt);
  boost::asio::awaitable<MerkleProof> get_merkle_for_transaction(std::string txid, int height);
  boost::asio::awaitable<TxAtPosition> get_txid_from_txpos(int height, int64_t pos, bool merkle);

  boost::asio::awaitable<std::vector<HistoryEntry>> get_history_for_scripthash(std::string scripthash);
  boost::asio::awaitable<std::vector<Unspent>> listunspent_for_scripthash(std::string scripthash);
  boost::asio::awaitable<ServerBalance> get_balance_for_scripthash(std::string scripthash);

  // The reply as sent: the caller compares it with the txid and sanitises errors.
  boost::asio::awaitable<json::Value> broadcast_transaction_raw(std::string raw_hex, Timeout timeout = std::nullopt);

  // The masternode list's diff between two heights and one masternode's details, as
  // sent (records; the masternode list checks their contents).
  boost::asio::awaitable<json::Value> protx_diff(int base_height, int height, Timeout timeout = std::nullopt);
  boost::asio::awaitable<json::Value> protx_info(std::string protx_hash, Timeout timeout = std::nullopt);

 private:
  std::shared_ptr<NotificationSession> session_;
  const NetworkParams *net_;
  Logger logger_;
};

}  // namespace halvoren
