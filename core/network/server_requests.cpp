/*
 * Checks the replies of the index server's requests before the wallet uses them. Each
 * ServerRequests method first checks its own arguments, throwing std::invalid_argument before
 * anything is sent. It then sends one request through the shared NotificationSession and passes
 * the reply through reply_check. Those checks throw RequestCorrupted with a short excerpt of the
 * offending value, so a reply of the wrong shape never reaches callers as data. Several checks
 * return references into the reply, which each method keeps in a local until it has copied what it
 * returns.
 */
#include "core/network/server_requests.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/version.h"
#include "core/network/notification_session.h"
#include "core/transactions/transaction.h"

namespace halvoren {

namespace reply_check {

std::string repr(const json::Value &value) {
  // ASCII only: control characters and anything a terminal might act on come escaped.
  std::string text = json::dump(value, {.compact = true, .ensure_ascii = true});
  // Longer texts keep their first 100 characters plus "...", since the excerpt goes into exception
  // messages.
  constexpr size_t kMax = 100;
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

namespace {

[[noreturn]] void refuse(const json::Value &value, const std::string &kind) {
  // Messages read like "abc" should be an integer, with the value shown as JSON.
  throw RequestCorrupted(repr(value) + " should be " + kind);
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

int64_t integer(const json::Value &value) {
  if (!value.is_integer()) refuse(value, "an integer");
  // A whole number too large for int64_t, such as 99999999999999999999, passes the first test but
  // not this one.
  if (!value.is_int()) throw RequestCorrupted(repr(value) + " is out of range");
  return value.as_int();
}

int64_t non_negative_integer(const json::Value &value) {
  // The sign is read from the number's text, so a huge negative number is refused as negative
  // rather than reported as out of range.
  if (!value.is_integer() || value.number_text().front() == '-') refuse(value, "a non-negative integer");
  if (!value.is_int()) throw RequestCorrupted(repr(value) + " is out of range");
  return value.as_int();
}

Decimal number(const json::Value &value) {
  if (!value.is_number()) refuse(value, "an integer or fractional number");
  // as_decimal throws json::JsonError for a number it cannot hold; that becomes an out-of-range
  // RequestCorrupted.
  try {
    return value.as_decimal();
  } catch (const json::JsonError &) {
    throw RequestCorrupted(repr(value) + " is out of range");
  }
}

Decimal non_negative_number(const json::Value &value) {
  // Checked here first so that a non-number gets this function's message, not the one from
  // number().
  if (!value.is_number()) refuse(value, "a non-negative integer or fractional number");
  const Decimal d = number(value);
  if (d < Decimal(0)) refuse(value, "a non-negative integer or fractional number");
  return d;
}

std::string hash(const json::Value &value) {
  if (!value.is_string() || !is_hash256_str(value.as_string())) refuse(value, "a hash of 64 hex characters");
  // Lower-cased so that later comparisons, such as against a computed txid, do not depend on the
  // server's letter case.
  return lowercase(value.as_string());
}

const std::string &hex(const json::Value &value) {
  // Unlike hash, hex text is returned exactly as received.
  if (!value.is_string() || !is_hex_str(value.as_string())) refuse(value, "hex text");
  return value.as_string();
}

const std::string &text(const json::Value &value) {
  if (!value.is_string()) refuse(value, "text");
  return value.as_string();
}

const json::Object &record(const json::Value &value) {
  if (!value.is_object()) refuse(value, "a record");
  return value.as_object();
}

const json::Array &list(const json::Value &value) {
  if (!value.is_array()) refuse(value, "a list");
  return value.as_array();
}

const json::Value &field(const json::Object &record, std::string_view name) {
  const json::Value *v = record.find(name);
  // The message names the field and shows an excerpt of the whole record.
  if (!v) throw RequestCorrupted("field " + json::quote(name, true) + " missing from " + repr(json::Value(record)));
  return *v;
}

}  // namespace reply_check

int64_t coins_per_kb_to_mivs_per_kb(const Decimal &coins_per_kb) {
  // scaleb only moves the exponent: 0.29 becomes exactly 29000000, and to_int64 truncates.
  return coins_per_kb.scaleb(8).to_int64();
}

namespace {

namespace check = reply_check;
namespace asio = boost::asio;

// These argument checks throw std::invalid_argument, not RequestCorrupted, because the caller gave
// the wrong value, not the server.
void require_txid(const std::string &txid) {
  if (!is_hash256_str(txid)) throw std::invalid_argument(txid + " is not a txid");
}

void require_height(int64_t height) {
  if (height < 0) throw std::invalid_argument(std::to_string(height) + " is not a block height");
}

void require_scripthash(const std::string &scripthash) {
  if (!is_hash256_str(scripthash)) throw std::invalid_argument(scripthash + " is not a scripthash");
}

void require_non_negative(int64_t value) {
  if (value < 0) throw std::invalid_argument(std::to_string(value) + " should be non-negative integer");
}

// Any failure to convert is reported as a corrupt reply, with the reply's excerpt.
int64_t mivs_per_kb(const json::Value &value, const Decimal &coins) {
  try {
    return coins_per_kb_to_mivs_per_kb(coins);
  } catch (const std::exception &) {
    throw RequestCorrupted(check::repr(value) + " is out of range");
  }
}

std::vector<std::string> hashes(const json::Value &value) {
  std::vector<std::string> out;
  // Every item must be a 64-character hash; one bad item refuses the whole list.
  const json::Array &items = check::list(value);
  out.reserve(items.size());
  for (const json::Value &item : items) out.push_back(check::hash(item));
  return out;
}

}  // namespace

// net_ is used here only to validate the donation address.
ServerRequests::ServerRequests(std::shared_ptr<NotificationSession> session, const NetworkParams *net, Logger logger)
    : session_(std::move(session)), net_(net), logger_(std::move(logger)) {}

asio::awaitable<json::Array> ServerRequests::server_version(std::string client_name) {
  // Sends the client name and PROTOCOL_VERSION; the two reply items are returned as the server
  // sent them, unchecked.
  const json::Array params{client_name, std::string(PROTOCOL_VERSION)};
  const json::Value reply = co_await session_->send_request("server.version", params);
  const json::Array &items = check::list(reply);
  if (items.size() != 2) throw RequestCorrupted(check::repr(reply) + " should be a list of two items");
  co_return items;
}

asio::awaitable<void> ServerRequests::ping() { co_await session_->send_request("server.ping"); }

asio::awaitable<BlockHeader> ServerRequests::get_block_header(int height, Timeout timeout) {
  require_height(height);
  const json::Array params{height};
  const json::Value reply = co_await session_->send_request("blockchain.block.header", params, timeout);
  const std::string &hex = check::hex(reply);
  // Two hex characters per byte, so exactly 2 * HEADER_SIZE characters.
  if (hex.size() != 2 * HEADER_SIZE) throw RequestCorrupted(check::repr(reply) + " should be one 80-byte header");
  co_return deserialize_header(bfh(hex), height);
}

asio::awaitable<HeaderChunk> ServerRequests::get_block_headers(int start, int count, Timeout timeout) {
  require_height(start);
  require_non_negative(count);
  const json::Array params{start, count};
  const json::Value reply = co_await session_->send_request("blockchain.block.headers", params, timeout);
  const json::Object &r = check::record(reply);
  const json::Value &count_field = check::field(r, "count");
  const json::Value &hex_field = check::field(r, "hex");
  const json::Value &max_field = check::field(r, "max");
  const int64_t received = check::non_negative_integer(count_field);
  // "max" must be present and a non-negative integer, but its value is not used.
  check::non_negative_integer(max_field);
  const std::string &hex = check::hex(hex_field);
  // Compared by division: a huge count must not overflow the product.
  if (hex.size() % (2 * HEADER_SIZE) != 0 ||
      hex.size() / (2 * HEADER_SIZE) != static_cast<uint64_t>(received))
    throw RequestCorrupted("inconsistent chunk hex and count");
  // A chunk shorter than requested is refused rather than returned in part: asking for 3 headers
  // and getting a consistent count of 2 fails here.
  if (received != count)
    throw RequestCorrupted("expected " + std::to_string(count) + " headers but only got " + std::to_string(received));
  co_return HeaderChunk{bfh(hex), count};
}

asio::awaitable<int64_t> ServerRequests::estimatefee(int blocks) {
  require_non_negative(blocks);
  const json::Array params{blocks};
  const json::Value reply = co_await session_->send_request("blockchain.estimatefee", params);
  // -1: the server has no estimate for that many blocks.
  if (reply.is_number() && check::number(reply) == Decimal(-1)) co_return -1;
  co_return mivs_per_kb(reply, check::non_negative_number(reply));
}

asio::awaitable<int64_t> ServerRequests::relayfee() {
  const json::Value reply = co_await session_->send_request("blockchain.relayfee");
  // A negative reply is refused by non_negative_number; a fractional amount is truncated to whole
  // units, so 0.000010005 gives 1000.
  co_return std::max<int64_t>(0, mivs_per_kb(reply, check::non_negative_number(reply)));
}

asio::awaitable<FeeHistogram> ServerRequests::get_fee_histogram() {
  const json::Value reply = co_await session_->send_request("mempool.get_fee_histogram");
  FeeHistogram out;
  for (const json::Value &item : check::list(reply)) {
    const json::Array &pair = check::list(item);
    if (pair.size() != 2) throw RequestCorrupted(check::repr(item) + " should be a [fee rate, size] pair");
    Decimal rate = check::non_negative_number(pair[0]);
    const int64_t size = check::non_negative_integer(pair[1]);
    // Rates must fall strictly: an equal or rising rate refuses the whole histogram.
    if (!out.empty() && !(rate < out.back().first)) throw RequestCorrupted("fees must be in decreasing order");
    out.emplace_back(std::move(rate), size);
  }
  co_return out;
}

asio::awaitable<std::string> ServerRequests::get_banner() {
  const json::Value reply = co_await session_->send_request("server.banner");
  co_return check::text(reply);
}

asio::awaitable<std::string> ServerRequests::get_donation_address() {
  const json::Value reply = co_await session_->send_request("server.donation_address");
  // No donation address, given as null or as empty text, is not an error.
  if (reply.is_null() || (reply.is_string() && reply.as_string().empty())) co_return std::string();
  // An invalid address is logged and replaced by empty text instead of throwing.
  if (!reply.is_string() || !is_address(reply.as_string(), net_)) {
    logger_.info("invalid donation address from server: " + check::repr(reply));
    co_return std::string();
  }
  co_return reply.as_string();
}

asio::awaitable<json::Value> ServerRequests::get_server_peers() {
  json::Value reply = co_await session_->send_request("server.peers.subscribe");
  // Only the outer list is checked here; its entries are returned unchecked.
  check::list(reply);
  co_return reply;
}

asio::awaitable<std::string> ServerRequests::get_transaction(std::string txid, Timeout timeout) {
  require_txid(txid);
  const json::Array params{txid};
  const json::Value reply = co_await session_->send_request("blockchain.transaction.get", params, timeout);
  const std::string &raw = check::hex(reply);
  std::optional<std::string> received;
  try {
    // The transaction is proved by hashing it: it is deserialized, its txid computed and compared
    // with the requested one; any failure while reading it, empty text included, becomes
    // RequestCorrupted.
    if (raw.empty()) throw SerializationError("empty transaction");
    const Transaction tx(raw);
    tx.deserialize();
    received = tx.txid();
  } catch (const std::exception &) {
    throw RequestCorrupted("cannot deserialize received transaction (txid " + txid + ")");
  }
  // The requested txid goes through check::hash so both sides are lower-case; require_txid has
  // already ensured it has a hash's form.
  const std::string expected = check::hash(json::Value(txid));
  if (received != expected)
    throw RequestCorrupted("received tx does not match expected txid " + txid + " (" + received.value_or("") + ")");
  co_return raw;
}

asio::awaitable<MerkleProof> ServerRequests::get_merkle_for_transaction(std::string txid, int height) {
  require_txid(txid);
  require_height(height);
  const json::Array params{txid, height};
  const json::Value reply = co_await session_->send_request("blockchain.transaction.get_merkle", params);
  const json::Object &r = check::record(reply);
  MerkleProof proof;
  // The merkle branch is only checked for shape here, not against any block header.
  proof.block_height = check::non_negative_integer(check::field(r, "block_height"));
  proof.pos = check::non_negative_integer(check::field(r, "pos"));
  proof.merkle = hashes(check::field(r, "merkle"));
  co_return proof;
}

asio::awaitable<TxAtPosition> ServerRequests::get_txid_from_txpos(int height, int64_t pos, bool merkle) {
  require_height(height);
  require_non_negative(pos);
  const json::Array params{height, pos, merkle};
  const json::Value reply = co_await session_->send_request("blockchain.transaction.id_from_pos", params);
  TxAtPosition out;
  // Without merkle the reply is the bare txid; with it, the reply is a record holding tx_hash and
  // merkle.
  if (!merkle) {
    out.txid = check::hash(reply);
    co_return out;
  }
  const json::Object &r = check::record(reply);
  out.txid = check::hash(check::field(r, "tx_hash"));
  out.merkle = hashes(check::field(r, "merkle"));
  co_return out;
}

asio::awaitable<std::vector<HistoryEntry>> ServerRequests::get_history_for_scripthash(std::string scripthash) {
  require_scripthash(scripthash);
  const json::Array params{scripthash};
  const json::Value reply = co_await session_->send_request("blockchain.scripthash.get_history", params);
  std::vector<HistoryEntry> out;
  for (const json::Value &item : check::list(reply)) {
    const json::Object &r = check::record(item);
    HistoryEntry e;
    // Height may be negative, hence integer rather than non_negative_integer.
    e.height = check::integer(check::field(r, "height"));
    e.txid = check::hash(check::field(r, "tx_hash"));
    // The fee of a mempool transaction is what the wallet cannot learn from its block.
    if (e.height == 0 || e.height == -1) e.fee = check::non_negative_integer(check::field(r, "fee"));
    out.push_back(std::move(e));
  }
  co_return out;
}

asio::awaitable<std::vector<Unspent>> ServerRequests::listunspent_for_scripthash(std::string scripthash) {
  require_scripthash(scripthash);
  const json::Array params{scripthash};
  const json::Value reply = co_await session_->send_request("blockchain.scripthash.listunspent", params);
  std::vector<Unspent> out;
  for (const json::Value &item : check::list(reply)) {
    const json::Object &r = check::record(item);
    Unspent u;
    u.tx_pos = check::non_negative_integer(check::field(r, "tx_pos"));
    u.value = check::non_negative_integer(check::field(r, "value"));
    // Here, unlike in the history, the height must not be negative.
    u.height = check::non_negative_integer(check::field(r, "height"));
    u.txid = check::hash(check::field(r, "tx_hash"));
    out.push_back(std::move(u));
  }
  co_return out;
}

asio::awaitable<ServerBalance> ServerRequests::get_balance_for_scripthash(std::string scripthash) {
  require_scripthash(scripthash);
  const json::Array params{scripthash};
  const json::Value reply = co_await session_->send_request("blockchain.scripthash.get_balance", params);
  const json::Object &r = check::record(reply);
  ServerBalance b;
  b.confirmed = check::non_negative_integer(check::field(r, "confirmed"));
  // Any integer: an honest server reports a negative unconfirmed amount when the mempool
  // spends confirmed coins of the address; refusing it would drop honest servers.
  b.unconfirmed = check::integer(check::field(r, "unconfirmed"));
  co_return b;
}

asio::awaitable<json::Value> ServerRequests::broadcast_transaction_raw(std::string raw_hex, Timeout timeout) {
  // The transaction text is sent unchecked and the reply is returned as it is, for the caller to
  // interpret.
  const json::Array params{raw_hex};
  co_return co_await session_->send_request("blockchain.transaction.broadcast", params, timeout);
}

asio::awaitable<json::Value> ServerRequests::protx_diff(int base_height, int height, Timeout timeout) {
  require_height(base_height);
  require_height(height);
  const json::Array params{base_height, height};
  json::Value reply = co_await session_->send_request("protx.diff", params, timeout);
  // protx replies are checked only to be records; their contents go back to the caller unchecked.
  check::record(reply);
  co_return reply;
}

asio::awaitable<json::Value> ServerRequests::protx_info(std::string protx_hash, Timeout timeout) {
  // A protx hash is required to have a txid's form.
  require_txid(protx_hash);
  const json::Array params{protx_hash};
  json::Value reply = co_await session_->send_request("protx.info", params, timeout);
  check::record(reply);
  co_return reply;
}

}  // namespace halvoren
