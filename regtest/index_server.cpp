/*
 * Serves the index-server JSON-RPC protocol over line sessions from a shared Chain, with named
 * faults that make it misbehave on demand. on_open creates a ClientState per session, and on_close
 * drops it. Each incoming line flows on_line → answer → dispatch. answer applies the JSON-RPC
 * rules and the stall, forced-error and withheld-header faults; dispatch holds the method table.
 * Script-hash subscriptions remember the last status sent. notify, given ChainChanges, sends only
 * statuses that differ, plus the new tip to header subscribers. set_chain swaps the chain and
 * re-announces everything. Faults are set by name through ServerFaults::set and read when replies
 * are built.
 */
#include "regtest/index_server.h"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/version.h"
#include "core/network/history_status.h"
#include "regtest/tx_check.h"

namespace halvoren::regtest {

namespace {

// ---------------------------------------------------------------- parameters

const json::Value &param(const json::Array &params, size_t i) {
  // i is zero-based, while the message counts parameters from 1.
  if (i >= params.size()) throw RpcError(RPC_INVALID_PARAMS, "missing parameter " + std::to_string(i + 1));
  return params[i];
}

void at_most(const json::Array &params, size_t n) {
  // Only an upper bound is checked; param() catches parameters that are missing.
  if (params.size() > n) throw RpcError(RPC_INVALID_PARAMS, "too many parameters");
}

int64_t int_param(const json::Array &params, size_t i, const std::string &what) {
  const json::Value &v = param(params, i);
  if (!v.is_int()) throw RpcError(RPC_INVALID_PARAMS, what + " should be an integer");
  return v.as_int();
}

// Wrong types report RPC_INVALID_PARAMS, while well-typed values out of range report
// RPC_BAD_REQUEST.
int64_t non_negative(const json::Array &params, size_t i, const std::string &what) {
  const int64_t v = int_param(params, i, what);
  if (v < 0) throw RpcError(RPC_BAD_REQUEST, what + " should be a non-negative integer: " + std::to_string(v));
  return v;
}

bool bool_param(const json::Array &params, size_t i, bool fallback) {
  // An absent or null parameter takes the fallback; any other non-boolean is an error.
  if (i >= params.size() || params[i].is_null()) return fallback;
  if (!params[i].is_bool()) throw RpcError(RPC_INVALID_PARAMS, "parameter " + std::to_string(i + 1) + " should be true or false");
  return params[i].as_bool();
}

std::string hash_param(const json::Array &params, size_t i, const std::string &what) {
  const json::Value &v = param(params, i);
  if (!v.is_string()) throw RpcError(RPC_INVALID_PARAMS, what + " should be a string");
  if (!is_hash256_str(v.as_string())) throw RpcError(RPC_BAD_REQUEST, what + " should be a hash: " + v.as_string());
  std::string lower = v.as_string();
  // Lowercased so that a hash in any case maps to the same index key.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::string scripthash_param(const Chain &chain, const json::Array &params) {
  std::string sh = hash_param(params, 0, "script hash");
  // Refused before any reply is built, once the script hash's history exceeds MAX_HISTORY_ITEMS.
  if (chain.history_size(sh) > MAX_HISTORY_ITEMS) throw RpcError(RPC_BAD_REQUEST, "history too large");
  return sh;
}

int height_param(const Chain &chain, const json::Array &params, size_t i) {
  const int64_t h = non_negative(params, i, "height");
  // The bound is inclusive: the tip's height itself is accepted.
  if (h > chain.height()) throw RpcError(RPC_BAD_REQUEST, "height " + std::to_string(h) + " out of range");
  return static_cast<int>(h);
}

// Scales mivs by 10^-8. For example, a MIN_RELAY_FEE of 1000 mivs becomes 0.00001 coins per kB.
json::Value coins_per_kb(int64_t mivs_per_kb) { return json::Value(Decimal(mivs_per_kb, -8)); }

json::Value proof_json(const MerkleProof &proof) {
  json::Array branch;
  for (const std::string &h : proof.branch) branch.emplace_back(h);
  return json::Object{{"block_height", proof.height}, {"merkle", std::move(branch)},
                      {"pos", static_cast<int64_t>(proof.pos)}};
}

// A branch hash changed in its last digit.
void spoil(json::Value &proof) {
  json::Array &branch = proof["merkle"].as_array();
  // A block with a lone transaction has an empty branch, so a zero hash is appended to make the
  // proof fail all the same.
  if (branch.empty()) {
    branch.emplace_back(std::string(64, '0'));
    return;
  }
  std::string h = branch[0].as_string();
  h.back() = h.back() == '0' ? '1' : '0';
  branch[0] = h;
}

json::Value error_reply(const json::Value &id, int code, const std::string &message) {
  return json::Object{{"jsonrpc", "2.0"}, {"error", json::Object{{"code", code}, {"message", message}}}, {"id", id}};
}

// Integers pass through unchanged; only these three names are understood as text.
int error_code_named(const json::Value &v) {
  if (v.is_int()) return static_cast<int>(v.as_int());
  if (v.is_string()) {
    if (v.as_string() == "method_not_found") return RPC_METHOD_NOT_FOUND;
    if (v.as_string() == "busy") return RPC_SERVER_BUSY;
    if (v.as_string() == "excessive_resource_usage") return RPC_EXCESSIVE_RESOURCE_USAGE;
  }
  throw std::invalid_argument("unknown error code");
}

bool flag(const json::Value &v) {
  if (!v.is_bool()) throw std::invalid_argument("expected true or false");
  return v.as_bool();
}

}  // namespace

// ---------------------------------------------------------------- faults

void ServerFaults::set(const std::string &name, const json::Value &value) {
  // Each fault's value is validated before it is stored, so a throw leaves the previous setting in
  // place.
  if (name == "protocol_version") {
    if (value.is_null()) protocol_version.reset();
    else if (value.is_string()) protocol_version = value.as_string();
    else throw std::invalid_argument("protocol_version takes a text");
  } else if (name == "short_chunk") short_chunk = flag(value);
  else if (name == "history_without_fee") history_without_fee = flag(value);
  else if (name == "future_heights") {
    if (!value.is_int() || value.as_int() < 0 || value.as_int() > 1000000)
      throw std::invalid_argument("future_heights takes a number of blocks up to 1000000");
    future_heights = static_cast<int>(value.as_int());
  }
  else if (name == "equal_fee_rates") equal_fee_rates = flag(value);
  else if (name == "wrong_transaction") wrong_transaction = flag(value);
  else if (name == "bad_merkle") bad_merkle = flag(value);
  else if (name == "no_fee_estimates") no_fee_estimates = flag(value);
  else if (name == "unsolicited_request") unsolicited_request = flag(value);
  else if (name == "mn_wrong_list_root") mn_wrong_list_root = flag(value);
  else if (name == "mn_wrong_branch") mn_wrong_branch = flag(value);
  else if (name == "mn_withheld_header") {
    // Null clears the fault; otherwise it names the height whose header requests get no answer.
    if (value.is_null()) mn_withheld_header.reset();
    else if (value.is_int() && value.as_int() >= 0 && value.as_int() <= 100000000)
      mn_withheld_header = static_cast<int>(value.as_int());
    else throw std::invalid_argument("mn_withheld_header takes a block height or null");
  }
  else if (name == "overlong_reply") {
    if (!value.is_int() || value.as_int() < 0 || value.as_int() > (int64_t{64} << 20))
      throw std::invalid_argument("overlong_reply takes a size in bytes up to 64 MiB");
    overlong_reply = static_cast<size_t>(value.as_int());
  } else if (name == "error") {
    const json::Value *method = value.find("method");
    const json::Value *code = value.find("code");
    // A null code removes the forced error. The method "*" is matched by answer as every method.
    if (!method || !method->is_string() || !code) throw std::invalid_argument("error takes {\"method\": ..., \"code\": ...}");
    if (code->is_null()) errors.erase(method->as_string());
    else errors[method->as_string()] = error_code_named(*code);
  } else if (name == "stall") {
    const json::Value *method = value.find("method");
    const json::Value *on = value.find("on");
    if (!method || !method->is_string()) throw std::invalid_argument("stall takes {\"method\": ..., \"on\": true}");
    // A missing "on" counts as true; only an explicit false lifts the stall.
    if (!on || flag(*on)) stalled.insert(method->as_string());
    else stalled.erase(method->as_string());
  } else {
    throw std::invalid_argument("unknown fault: " + name);
  }
}

// Lists every fault with its current value, with forced errors and stalled methods as a
// name-to-code object and an array.
json::Value ServerFaults::to_json() const {
  json::Object errs;
  for (const auto &[m, c] : errors) errs.set(m, c);
  json::Array stall;
  for (const std::string &m : stalled) stall.emplace_back(m);
  return json::Object{{"protocol_version", protocol_version ? json::Value(*protocol_version) : json::Value()},
                      {"short_chunk", short_chunk},
                      {"history_without_fee", history_without_fee},
                      {"future_heights", future_heights},
                      {"equal_fee_rates", equal_fee_rates},
                      {"wrong_transaction", wrong_transaction},
                      {"bad_merkle", bad_merkle},
                      {"no_fee_estimates", no_fee_estimates},
                      {"unsolicited_request", unsolicited_request},
                      {"mn_wrong_list_root", mn_wrong_list_root},
                      {"mn_wrong_branch", mn_wrong_branch},
                      {"mn_withheld_header", mn_withheld_header ? json::Value(*mn_withheld_header) : json::Value()},
                      {"overlong_reply", static_cast<int64_t>(overlong_reply)},
                      {"error", std::move(errs)},
                      {"stall", std::move(stall)}};
}

// ---------------------------------------------------------------- sessions

struct IndexServer::ClientState {
  // Weak because the LineServer owns the session; send silently skips sessions that are gone.
  std::weak_ptr<LineSession> session;
  bool headers_subscribed = false;
  // An empty optional means the history was empty when the status was last sent.
  std::map<std::string, std::optional<std::string>> statuses;  // subscribed script hash -> last status sent
};

IndexServer::IndexServer(boost::asio::io_context &io, int index, std::shared_ptr<Chain> chain, ServerInfo info)
    : io_(io), index_(index), chain_(std::move(chain)), info_(std::move(info)),
      logger_(get_logger("regtest.server" + std::to_string(index))) {}

IndexServer::~IndexServer() { stop(); }

// Both listeners share one set of handlers, whose lambdas capture this; the destructor's stop()
// must run before the server goes away. TLS is served only when an identity is given.
void IndexServer::start(const std::string &host, uint16_t tcp_port, uint16_t ssl_port, const TlsIdentity *tls) {
  LineHandlers handlers;
  handlers.on_open = [this](const std::shared_ptr<LineSession> &s) { on_open(s); };
  handlers.on_line = [this](const std::shared_ptr<LineSession> &s, std::string line) { on_line(s, line); };
  handlers.on_close = [this](const std::shared_ptr<LineSession> &s) { on_close(s); };
  tcp_ = std::make_unique<LineServer>(io_, handlers, MAX_REQUEST_LINE);
  tcp_->listen(host, tcp_port);
  if (tls) {
    ssl_ = std::make_unique<LineServer>(io_, handlers, MAX_REQUEST_LINE, tls->server_context());
    ssl_->listen(host, ssl_port);
  }
}

void IndexServer::stop() {
  if (tcp_) tcp_->stop();
  if (ssl_) ssl_->stop();
  // Drops all per-session state, including subscriptions.
  clients_.clear();
}

uint16_t IndexServer::tcp_port() const { return tcp_ ? tcp_->port() : 0; }
uint16_t IndexServer::ssl_port() const { return ssl_ ? ssl_->port() : 0; }
size_t IndexServer::session_count() const { return clients_.size(); }

void IndexServer::set_tls_identity(const TlsIdentity &tls) {
  // Does nothing when no TLS listener was started.
  if (ssl_) ssl_->set_tls_context(tls.server_context());
}

void IndexServer::on_open(const std::shared_ptr<LineSession> &s) {
  auto client = std::make_unique<ClientState>();
  client->session = s;
  clients_[s->id()] = std::move(client);
}

void IndexServer::on_close(const std::shared_ptr<LineSession> &s) { clients_.erase(s->id()); }

void IndexServer::send(ClientState &client, const json::Value &message) {
  auto s = client.session.lock();
  if (!s) return;
  std::string line = json::dump(message, json::DumpOptions{.compact = true});
  // Only object messages are padded, with a "padding" field of 'x'. For example, overlong_reply
  // 1000 and a 200-byte line add 800 characters, so the line ends a little over 1000 bytes with
  // the key. Batch replies are never padded.
  if (faults_.overlong_reply > line.size() && message.is_object()) {
    json::Value padded = message;
    padded["padding"] = std::string(faults_.overlong_reply - line.size(), 'x');
    line = json::dump(padded, json::DumpOptions{.compact = true});
  }
  s->send_line(std::move(line));
}

void IndexServer::on_line(const std::shared_ptr<LineSession> &s, const std::string &line) {
  auto it = clients_.find(s->id());
  // Lines from a session whose state is already gone are ignored.
  if (it == clients_.end()) return;
  ClientState &client = *it->second;
  // Blank or whitespace-only lines get no reply at all.
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  std::optional<json::Value> message = json::try_parse(line);
  if (!message) {
    send(client, error_reply(nullptr, RPC_PARSE_ERROR, "invalid JSON"));
    return;
  }
  if (message->is_array()) {
    // Each batch element is answered on its own. Elements without a reply, such as notifications
    // or stalled methods, are left out, and nothing is sent if none remain.
    if (message->as_array().empty()) {
      send(client, error_reply(nullptr, RPC_INVALID_REQUEST, "empty batch"));
      return;
    }
    json::Array replies;
    for (const json::Value &request : message->as_array())
      if (auto reply = answer(client, request)) replies.push_back(std::move(*reply));
    if (!replies.empty()) send(client, json::Value(std::move(replies)));
    return;
  }
  if (auto reply = answer(client, *message)) send(client, *reply);
}

std::optional<json::Value> IndexServer::answer(ClientState &client, const json::Value &request) {
  // Inside a batch, a non-object element gets its own error with a null id.
  if (!request.is_object()) return error_reply(nullptr, RPC_INVALID_REQUEST, "a request is an object");
  const json::Value *method = request.find("method");
  const json::Value *id = request.find("id");
  if (!method) {
    // A reply of the client (to an unsolicited request of ours) needs no answer.
    if (request.contains("result") || request.contains("error")) return std::nullopt;
    return error_reply(id ? *id : json::Value(), RPC_INVALID_REQUEST, "missing method");
  }
  if (!method->is_string()) return error_reply(id ? *id : json::Value(), RPC_INVALID_REQUEST, "method is not a text");
  if (!id) return std::nullopt;  // a notification from the client: nothing to answer
  // Only null, string and integer ids are echoed back; any other id gets an error whose id is
  // null.
  if (!id->is_null() && !id->is_string() && !id->is_integer())
    return error_reply(nullptr, RPC_INVALID_REQUEST, "id must be a number or a text");
  const std::string &name = method->as_string();
  // A stalled method gets no reply, so the client waits. "*" stalls every method, server.version
  // included.
  if (faults_.stalled.count(name) || faults_.stalled.count("*")) return std::nullopt;
  auto forced = faults_.errors.find(name);
  if (forced == faults_.errors.end()) forced = faults_.errors.find("*");
  // server.version is exempt from forced errors so that the handshake still succeeds. The message
  // reads as unknown method or busy, depending on the code.
  if (forced != faults_.errors.end() && name != "server.version")
    return error_reply(*id, forced->second, forced->second == RPC_METHOD_NOT_FOUND ? "unknown method " + name
                                                                                    : "server busy, try again later");
  json::Array no_params;
  const json::Value *params = request.find("params");
  if (params && !params->is_null() && !params->is_array())
    return error_reply(*id, RPC_INVALID_PARAMS, "params must be a list");
  // Requests covering the withheld height get no reply. For example, withheld 50 drops headers(40,
  // 20), which spans 40..59, and header(50), which counts as one.
  if (faults_.mn_withheld_header && params && params->is_array() && !params->as_array().empty() &&
      params->as_array()[0].is_int()) {
    const json::Array &p = params->as_array();
    const int64_t withheld = *faults_.mn_withheld_header;
    const int64_t first = p[0].as_int();
    const int64_t count = name == "blockchain.block.headers" && p.size() > 1 && p[1].is_int() ? p[1].as_int() : 1;
    if ((name == "blockchain.block.header" || name == "blockchain.block.headers") && first <= withheld &&
        withheld < first + count)
      return std::nullopt;
  }
  try {
    // Null or missing params are treated as an empty list.
    json::Value result = dispatch(client, name, params && params->is_array() ? params->as_array() : no_params);
    return json::Value(json::Object{{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", *id}});
  } catch (const RpcError &e) {
    return error_reply(*id, e.code(), e.what());
  } catch (const std::exception &e) {
    logger_.error(std::string("request ") + name + " failed: " + e.what());
    // Any other failure is logged here and only reported to the client as "internal error".
    return error_reply(*id, RPC_BAD_REQUEST, "internal error");
  }
}

// ---------------------------------------------------------------- methods

json::Value IndexServer::dispatch(ClientState &client, const std::string &m, const json::Array &p) {
  Chain &chain = *chain_;
  if (m == "server.version") return server_version(client, p);
  // Comma operator: the parameter count is checked first, then the value is returned.
  if (m == "server.ping") return at_most(p, 0), json::Value();
  if (m == "server.banner") return at_most(p, 0), json::Value(info_.banner);
  if (m == "server.donation_address") return at_most(p, 0), json::Value(info_.donation_address);
  if (m == "server.peers.subscribe") return at_most(p, 0), info_.peers ? info_.peers() : json::Value(json::Array{});
  if (m == "server.features") {
    at_most(p, 0);
    // ssl_port is null when no TLS listener runs.
    json::Object host{{"tcp_port", tcp_port()}, {"ssl_port", ssl_port() ? json::Value(ssl_port()) : json::Value()}};
    return json::Object{{"genesis_hash", BitcoinRegtest().GENESIS},
                        {"hosts", json::Object{{"127.0.0.1", std::move(host)}}},
                        {"protocol_max", SERVER_PROTOCOL_VERSION},
                        {"protocol_min", SERVER_PROTOCOL_VERSION},
                        {"pruning", nullptr},
                        {"server_version", "halvoren-zuno-regtest " + std::string(HALVOREN_VERSION)},
                        {"hash_function", "sha256"}};
  }
  if (m == "blockchain.headers.subscribe") {
    at_most(p, 0);
    // Subscribing also returns the current tip, so the client needs no separate header request.
    client.headers_subscribed = true;
    return header_notification();
  }
  if (m == "blockchain.block.header") {
    at_most(p, 2);
    const int h = height_param(chain, p, 0);
    // A checkpoint height may be given only as 0.
    if (p.size() > 1 && !(p[1].is_int() && p[1].as_int() == 0))
      throw RpcError(RPC_BAD_REQUEST, "checkpoint proofs are not served");
    return bh2u(chain.header(h).data(), HEADER_SIZE);
  }
  if (m == "blockchain.block.headers") return block_headers(p);
  if (m == "protx.diff" || m == "protx.info") {
    const std::shared_ptr<const Chain> mn_chain = mns_chain_.lock();
    // Served only while the masternode list was built for the very chain this server now uses;
    // after set_chain to another chain, both methods refuse.
    if (!mns_ || mn_chain != chain_) throw RpcError(RPC_BAD_REQUEST, "no masternode list on this chain");
    if (m == "protx.info") {
      at_most(p, 1);
      std::optional<json::Value> info = mns_->info(hash_param(p, 0, "ProRegTx hash"), chain.height());
      if (!info) throw RpcError(RPC_BAD_REQUEST, "masternode not found");
      return std::move(*info);
    }
    at_most(p, 2);
    const int base = height_param(chain, p, 0);
    const int h = height_param(chain, p, 1);
    if (base > h) throw RpcError(RPC_BAD_REQUEST, "base height above height");
    // When both masternode faults are set, wrong_list_root takes precedence.
    const DiffFault fault = faults_.mn_wrong_list_root ? DiffFault::wrong_list_root
                            : faults_.mn_wrong_branch  ? DiffFault::wrong_branch
                                                       : DiffFault::none;
    return MasternodeSet::diff_json(mns_->diff(chain, base, h, fault), base, h);
  }
  if (m == "blockchain.estimatefee") {
    at_most(p, 1);
    const int64_t blocks = int_param(p, 0, "number of blocks");
    if (faults_.no_fee_estimates || blocks < 1) return -1;
    // Sooner costs more: 4x the relay fee within 2 blocks down to 1x beyond 10.
    const int64_t factor = blocks <= 2 ? 4 : blocks <= 5 ? 3 : blocks <= 10 ? 2 : 1;
    // For example, 3 blocks gives factor 3, so 3000 mivs per kB, reported as 0.00003.
    return coins_per_kb(MIN_RELAY_FEE * factor);
  }
  if (m == "blockchain.relayfee") return at_most(p, 0), coins_per_kb(MIN_RELAY_FEE);
  if (m == "mempool.get_fee_histogram") return at_most(p, 0), fee_histogram();
  if (m == "blockchain.transaction.get") return transaction_get(p);
  if (m == "blockchain.transaction.get_merkle") return merkle(p);
  if (m == "blockchain.transaction.id_from_pos") return id_from_pos(p);
  if (m == "blockchain.transaction.broadcast") return broadcast(p);
  if (m == "blockchain.scripthash.get_history" || m == "blockchain.scripthash.get_mempool" ||
      m == "blockchain.scripthash.listunspent" || m == "blockchain.scripthash.get_balance") {
    at_most(p, 1);
    const std::string sh = scripthash_param(chain, p);
    if (m == "blockchain.scripthash.get_balance") {
      auto [confirmed, unconfirmed] = chain.balance(sh);
      return json::Object{{"confirmed", confirmed}, {"unconfirmed", unconfirmed}};
    }
    if (m == "blockchain.scripthash.listunspent") {
      json::Array out;
      for (const UnspentItem &u : chain.unspent(sh))
        out.push_back(json::Object{{"tx_hash", u.txid}, {"tx_pos", u.pos}, {"height", u.height}, {"value", u.value}});
      return out;
    }
    json::Array out;
    // get_history lists confirmed and mempool items; get_mempool lists mempool items only.
    const auto items = m == "blockchain.scripthash.get_history" ? chain.history(sh) : chain.mempool_history(sh);
    for (const HistoryItem &i : items) {
      // Heights are shifted by the future_heights fault. Fee is present only for mempool items,
      // and is dropped under history_without_fee.
      json::Object rec{{"tx_hash", i.txid}, {"height", reported_height(i.height)}};
      if (i.fee && !faults_.history_without_fee) rec.set("fee", *i.fee);
      out.push_back(std::move(rec));
    }
    return out;
  }
  if (m == "blockchain.scripthash.subscribe") return scripthash_subscribe(client, p);
  if (m == "blockchain.scripthash.unsubscribe") return scripthash_unsubscribe(client, p);
  throw RpcError(RPC_METHOD_NOT_FOUND, "unknown method " + m);
}

json::Value IndexServer::server_version(ClientState &client, const json::Array &p) {
  at_most(p, 2);
  if (!p.empty() && !p[0].is_string()) throw RpcError(RPC_INVALID_PARAMS, "client name should be a text");
  // The client gives one version or a [min, max] range.
  bool supported = p.size() < 2;
  if (p.size() == 2) {
    auto within = [](const json::Value &lo, const json::Value &hi) {
      if (!lo.is_string() || !hi.is_string()) return false;
      try {
        const auto ours = versiontuple(SERVER_PROTOCOL_VERSION);
        return versiontuple(lo.as_string()) <= ours && ours <= versiontuple(hi.as_string());
      } catch (const std::invalid_argument &) {
        return false;
      }
    };
    // A single version is accepted when it equals ours by versiontuple, or when it is the literal
    // text "1.4". Unparsable versions count as unsupported.
    if (p[1].is_string()) supported = within(p[1], p[1]) || p[1].as_string() == "1.4";
    else if (p[1].is_array() && p[1].size() == 2) supported = within(p[1].at(0), p[1].at(1));
  }
  // While a protocol_version fault is set, any requested version passes, and the fault's version
  // is returned in place of ours.
  if (!supported && !faults_.protocol_version) throw RpcError(RPC_BAD_REQUEST, "unsupported protocol version");
  if (faults_.unsolicited_request) {
    // Sent after the reply, so that the client meets it while it waits for nothing.
    boost::asio::post(io_, [this, weak = client.session]() {
      auto s = weak.lock();
      if (!s) return;
      auto it = clients_.find(s->id());
      if (it != clients_.end())
        send(*it->second, json::Object{{"jsonrpc", "2.0"}, {"method", "server.ping"}, {"params", json::Array{}},
                                       {"id", "regtest-unsolicited"}});
    });
  }
  return json::Array{"halvoren-zuno-regtest " + std::string(HALVOREN_VERSION),
                     faults_.protocol_version.value_or(SERVER_PROTOCOL_VERSION)};
}

json::Value IndexServer::header_notification() const {
  const int h = chain_->height();
  return json::Object{{"height", h}, {"hex", bh2u(chain_->header(h).data(), HEADER_SIZE)}};
}

json::Value IndexServer::block_headers(const json::Array &p) {
  at_most(p, 3);
  const int64_t start = non_negative(p, 0, "start height");
  const int64_t asked = non_negative(p, 1, "count");
  if (p.size() > 2 && !(p[2].is_int() && p[2].as_int() == 0))
    throw RpcError(RPC_BAD_REQUEST, "checkpoint proofs are not served");
  const Chain &chain = *chain_;
  // Clamped to the reply limit and to the headers that exist. For example, at height 10, start 8
  // and asked 5 give min(5, 10 - 8 + 1) = 3, which short_chunk then cuts to 2. A start of 11 gives
  // 0.
  int64_t count = std::min<int64_t>(asked, MAX_HEADERS_PER_REPLY);
  count = start > chain.height() ? 0 : std::min<int64_t>(count, chain.height() - start + 1);
  if (faults_.short_chunk && count > 0) --count;
  // The start is clamped to height + 1, so a start past the tip with a count of 0 still asks
  // headers_bytes for a position inside its range.
  std::string_view raw = chain.headers_bytes(static_cast<int>(std::min<int64_t>(start, chain.height() + 1)),
                                             static_cast<int>(count));
  return json::Object{{"count", count},
                      {"hex", bh2u(reinterpret_cast<const uint8_t *>(raw.data()), raw.size())},
                      {"max", MAX_HEADERS_PER_REPLY}};
}

json::Value IndexServer::fee_histogram() {
  json::Array out;
  for (const auto &[rate, size] : chain_->fee_histogram()) out.push_back(json::Array{rate, size});
  if (faults_.equal_fee_rates) {
    // An empty histogram first gets a [1, 250] entry, so duplicating the last entry always yields
    // two equal rates.
    if (out.empty()) out.push_back(json::Array{1, 250});
    out.push_back(out.back());
  }
  return out;
}

json::Value IndexServer::transaction_get(const json::Array &p) {
  at_most(p, 2);
  const std::string txid = hash_param(p, 0, "tx hash");
  // Only the raw hex form is served; verbose true is refused.
  if (bool_param(p, 1, false)) throw RpcError(RPC_BAD_REQUEST, "verbose transactions are not served");
  std::optional<FoundTx> found = chain_->find_tx(txid);
  if (!found) throw RpcError(RPC_BAD_REQUEST, "no such mempool or blockchain transaction: " + txid);
  if (faults_.wrong_transaction) {
    // Another transaction the chain holds: the first coinbase that is not the one asked for.
    for (int h = 1; h <= std::min(2, chain_->height()); ++h) {
      const std::string other = chain_->tx_id_at(h, 0);
      if (other != txid) return bh2u(chain_->find_tx(other)->tx->raw);
    }
  }
  return bh2u(found->tx->raw);
}

json::Value IndexServer::merkle(const json::Array &p) {
  at_most(p, 2);
  const std::string txid = hash_param(p, 0, "tx hash");
  const int h = height_param(*chain_, p, 1);
  json::Value proof;
  try {
    // A transaction that is not in that block becomes a client error instead of an internal one.
    proof = proof_json(chain_->merkle_proof(txid, h));
  } catch (const HalvorenError &e) {
    throw RpcError(RPC_BAD_REQUEST, e.what());
  }
  if (faults_.bad_merkle) spoil(proof);
  return proof;
}

json::Value IndexServer::id_from_pos(const json::Array &p) {
  at_most(p, 3);
  const int h = height_param(*chain_, p, 0);
  const int64_t pos = non_negative(p, 1, "tx position");
  const bool with_merkle = bool_param(p, 2, false);
  try {
    // Without the merkle flag, only the txid string is returned.
    if (!with_merkle) return chain_->tx_id_at(h, static_cast<size_t>(pos));
    json::Value proof = proof_json(chain_->merkle_proof_at(h, static_cast<size_t>(pos)));
    if (faults_.bad_merkle) spoil(proof);
    // Only the branch is included, not the height or position that proof_json also builds.
    return json::Object{{"tx_hash", chain_->tx_id_at(h, static_cast<size_t>(pos))}, {"merkle", proof.at("merkle")}};
  } catch (const std::out_of_range &) {
    throw RpcError(RPC_BAD_REQUEST, "no tx at position " + std::to_string(pos) + " in block at height " + std::to_string(h));
  }
}

json::Value IndexServer::broadcast(const json::Array &p) {
  at_most(p, 1);
  const json::Value &raw = param(p, 0);
  if (!raw.is_string()) throw RpcError(RPC_INVALID_PARAMS, "raw transaction should be a text");
  Bytes bytes;
  try {
    bytes = bfh(raw.as_string());
  } catch (const std::invalid_argument &) {
    throw RpcError(RPC_BAD_REQUEST, "raw transaction is not hex: " + raw.as_string().substr(0, 100));
  }
  ChainChanges changes;
  std::string txid;
  try {
    txid = chain_->accept(bytes, &changes);
  } catch (const TxRejected &e) {
    // As index servers pass on their node's refusal: its text, then the transaction.
    throw RpcError(RPC_BAD_REQUEST, std::string("the transaction was rejected by network rules.\n\n") + e.what() +
                                        "\n[" + raw.as_string() + "]");
  }
  logger_.info("accepted " + txid);
  if (on_broadcast_) {
    // With a callback set, it runs later on the io_context with its own copy of the changes.
    // Otherwise notify runs now, so this client's notifications are queued before its own reply.
    boost::asio::post(io_, [fn = on_broadcast_, changes]() { fn(changes); });
  } else {
    notify(changes);
  }
  return txid;
}

int64_t IndexServer::reported_height(int64_t height) const {
  // Only confirmed heights shift; the mempool markers 0 and -1 stay as they are. For example,
  // future_heights 5 turns 100 into 105.
  return height > 0 ? height + faults_.future_heights : height;
}

std::optional<std::string> IndexServer::reported_status(const std::string &scripthash) const {
  // Under the fault, the status is recomputed from the shifted heights so that it matches what
  // get_history reports.
  if (faults_.future_heights == 0) return chain_->status(scripthash);
  std::vector<std::pair<std::string, int64_t>> history;
  for (const HistoryItem &i : chain_->history(scripthash)) history.emplace_back(i.txid, reported_height(i.height));
  return history_status(history);
}

json::Value IndexServer::scripthash_subscribe(ClientState &client, const json::Array &p) {
  at_most(p, 1);
  const std::string sh = scripthash_param(*chain_, p);
  std::optional<std::string> status = reported_status(sh);
  // Remembered so that notify can tell when the status changes; subscribing again overwrites it.
  client.statuses[sh] = status;
  return status ? json::Value(*status) : json::Value();
}

json::Value IndexServer::scripthash_unsubscribe(ClientState &client, const json::Array &p) {
  at_most(p, 1);
  const std::string sh = hash_param(p, 0, "script hash");
  // Returns whether the script hash was subscribed. The history-size check of subscribe is not
  // applied here.
  return client.statuses.erase(sh) > 0;
}

// ---------------------------------------------------------------- notifications

void IndexServer::notify(const ChainChanges &changes) {
  // The tip message is built once and shared by all header subscribers.
  const json::Value tip = changes.tip_changed ? header_notification() : json::Value();
  for (auto &[id, client] : clients_) {
    if (changes.tip_changed && client->headers_subscribed)
      send(*client, json::Object{{"jsonrpc", "2.0"}, {"method", "blockchain.headers.subscribe"}, {"params", json::Array{tip}}});
    for (const std::string &sh : changes.scripthashes) {
      auto it = client->statuses.find(sh);
      if (it == client->statuses.end()) continue;
      std::optional<std::string> status = reported_status(sh);
      // Unchanged statuses are not sent again, so notify may be called with more script hashes
      // than actually changed.
      if (status == it->second) continue;
      it->second = status;
      send(*client, json::Object{{"jsonrpc", "2.0"},
                                 {"method", "blockchain.scripthash.subscribe"},
                                 {"params", json::Array{sh, status ? json::Value(*status) : json::Value()}}});
    }
  }
}

void IndexServer::set_chain(std::shared_ptr<Chain> chain) {
  chain_ = std::move(chain);
  // Every subscribed script hash is marked as changed so that subscribers learn of any status that
  // differs on the new chain. Header subscribers always get the new tip.
  ChainChanges all;
  all.tip_changed = true;
  for (const auto &[id, client] : clients_)
    for (const auto &[sh, status] : client->statuses) all.scripthashes.insert(sh);
  notify(all);
}

}  // namespace halvoren::regtest
