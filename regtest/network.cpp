/*
 * Runs a private regtest network on one boost::asio event loop thread: index servers over mined
 * chains, a faucet, optional simulated peers and masternodes, and a line-based JSON-RPC control
 * port. Impl owns all of this state, and once the loop runs, public calls reach it through
 * on_loop, which posts the work to the loop and waits for the result. start() must run first: it
 * builds everything with setup() on the caller's thread, then starts the loop. Control clients
 * must call "auth" with the random token before any other method, and every chain change flows
 * through apply() to the servers sharing that chain and to the instant locks. stop() tears down on
 * the loop, lets the loop drain for up to three seconds, joins the thread and wakes
 * wait_for_stop_request().
 */
#include "regtest/network.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/decimal.h"
#include "core/foundations/logging.h"
#include "core/foundations/secure_random.h"
#include "core/foundations/units.h"
#include "core/p2p/p2p_enums.h"
#include "core/transactions/transaction.h"
#include "regtest/control_client.h"
#include "regtest/faucet.h"
#include "regtest/index_server.h"
#include "regtest/instant_locks.h"
#include "regtest/masternodes.h"
#include "regtest/line_server.h"
#include "regtest/sporks.h"
#include "regtest/tls_identity.h"
#include "regtest/tx_check.h"
#include "regtest/zuno_peers.h"

namespace halvoren::regtest {

namespace {

// Control requests are small; a longer line is not one.
constexpr size_t kMaxControlLine = 64 * 1024;

// Treats an explicit JSON null the same as a missing parameter, so [5, null] and [5] both have
// nothing at index 1.
const json::Value *opt_param(const json::Array &p, size_t i) {
  return i < p.size() && !p[i].is_null() ? &p[i] : nullptr;
}

// A missing or null parameter yields the fallback when one is given, else "missing"; a present one
// must be an integer. For example, int_arg([], 0, 1, "count") returns 1.
int64_t int_arg(const json::Array &p, size_t i, std::optional<int64_t> fallback, const std::string &what) {
  const json::Value *v = opt_param(p, i);
  if (!v) {
    if (fallback) return *fallback;
    throw RpcError(RPC_INVALID_PARAMS, "missing " + what);
  }
  if (!v->is_int()) throw RpcError(RPC_INVALID_PARAMS, what + " should be an integer");
  return v->as_int();
}

// No fallback: a missing, null or non-string parameter all raise the same error.
std::string text_arg(const json::Array &p, size_t i, const std::string &what) {
  const json::Value *v = opt_param(p, i);
  if (!v || !v->is_string()) throw RpcError(RPC_INVALID_PARAMS, what + " should be a text");
  return v->as_string();
}

// Every failure of the address decoding, whatever its type, becomes one RPC_BAD_REQUEST naming the
// address.
Bytes script_of(const std::string &address) {
  try {
    return bfh(address_to_script(address, &BitcoinRegtest()));
  } catch (const std::exception &) {
    throw RpcError(RPC_BAD_REQUEST, "not a regtest address: " + address);
  }
}

// An amount in coins ("1.5" or 1.5) as mivs, exactly.
int64_t mivs_of(const json::Value &v) {
  // scaleb(8) moves the decimal point eight places: "1.5" becomes 150000000, while "0.000000001"
  // becomes 0.1, which is not integral and is refused. Parse exceptions are swallowed so that
  // every bad input, including zero, negatives and non-finite values, ends in the one error below.
  try {
    std::optional<Decimal> d;
    if (v.is_string()) d = Decimal::parse(v.as_string());
    else if (v.is_number()) d = v.as_decimal();
    if (d && d->is_finite()) {
      const Decimal mivs = d->scaleb(8);
      if (mivs.is_integral() && mivs > Decimal(0) && mivs <= Decimal(max_output_value())) return mivs.to_int64();
    }
  } catch (const std::exception &) {
  }
  throw RpcError(RPC_BAD_REQUEST, "the amount must be a positive number of coins below the supply, with at most 8 decimals");
}

// Absent or null means to_mempool; any other value, including a non-string, is refused.
ReorgMode reorg_mode(const json::Value *v) {
  if (!v) return ReorgMode::to_mempool;
  if (v->is_string()) {
    if (v->as_string() == "to_mempool") return ReorgMode::to_mempool;
    if (v->as_string() == "mine") return ReorgMode::mine;
    if (v->as_string() == "drop") return ReorgMode::drop;
  }
  throw RpcError(RPC_INVALID_PARAMS, "mode should be \"to_mempool\", \"mine\" or \"drop\"");
}

// An amount as a number of coins with no trailing zeros ("2.5", "0").
json::Value coins(int64_t mivs) { return json::Value(Decimal::from_string(format_satoshis_plain(mivs))); }

json::Value strings(const std::vector<std::string> &items) {
  json::Array out;
  for (const std::string &s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// All network state. After start() it is only touched on the loop thread, except the stop flag,
// which is guarded by stop_mutex and read by wait_for_stop_request() on other threads.
struct RegtestNetwork::Impl {
  explicit Impl(NetworkOptions o) : opt(std::move(o)), logger(get_logger("regtest")) {}

  NetworkOptions opt;
  Logger logger;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handlers are queued; stop() resets it so the loop can
  // end once the sessions finish.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  // Set by the loop thread and read by on_loop from any thread to tell whether it is already
  // running on the loop.
  std::atomic<std::thread::id> loop_thread{};
  // Shared with the loop thread's lambda and fulfilled after io.run() returns; stop() waits on
  // finished_future with a timeout.
  std::shared_ptr<std::promise<void>> finished;
  std::future<void> finished_future;

  std::optional<TlsIdentity> tls;
  std::optional<Faucet> faucet;
  std::vector<std::unique_ptr<IndexServer>> servers;
  std::unique_ptr<SimulatedPeers> peers;
  // The spork table and instant locks are handed to SimulatedPeers, which serve them to their
  // connections.
  std::shared_ptr<SporkTable> sporks = std::make_shared<SporkTable>();
  std::shared_ptr<InstantLocks> locks = std::make_shared<InstantLocks>();
  std::shared_ptr<MasternodeSet> mns;  // when masternodes are on
  std::shared_ptr<Chain> mn_chain;     // the chain whose coinbases carry its roots
  std::unique_ptr<LineServer> control_server;
  std::string token;
  // Session id to auth state: an entry is created on open, erased on close, and starts as false.
  std::unordered_map<uint64_t, bool> authenticated;
  std::optional<uint64_t> stopping_session;  // the client that asked to stop

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Guarded by stop_mutex; started and stopped are set by start() and stop() and read by on_loop.
  bool stop_requested = false;
  bool started = false;
  bool stopped = false;

  // Dereferences opt.data_dir, so it is only called when a data directory is set.
  std::filesystem::path file(const char *name) const { return *opt.data_dir / name; }

  // Bounds-checks the index and turns any out-of-range value, negative included, into
  // RPC_BAD_REQUEST.
  IndexServer &server(int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(servers.size()))
      throw RpcError(RPC_BAD_REQUEST, "no server " + std::to_string(index));
    return *servers[static_cast<size_t>(index)];
  }

  // Tells every server on `chain` what changed; a transaction new to the mempool gets
  // its instant lock, which the peers announce.
  void apply(const std::shared_ptr<Chain> &chain, const ChainChanges &changes) {
    // Servers are matched by chain pointer identity, so a server that diverged onto its own chain
    // does not hear changes to the shared one.
    for (auto &s : servers)
      if (s->chain() == chain) s->notify(changes);
    // Each transaction newly accepted into the mempool is locked and announced, whatever chain it
    // came from.
    for (const ChainTxPtr &tx : changes.accepted) {
      locks->add(*tx);
      if (peers) peers->announce_islock(tx->txid_hex);
    }
  }

  const std::string &host_of(int index) const {
    return static_cast<size_t>(index) < opt.hosts.size() ? opt.hosts[static_cast<size_t>(index)] : opt.host;
  }

  // Lists every server except `index` as [host, host, features], with features such as
  // "v<protocol>", "t50001" and, when TLS is on, "s50002". It is called on demand, so it reflects
  // the ports actually bound.
  json::Value peers_of(int index) const {
    json::Array out;
    for (const auto &s : servers) {
      if (s->index() == index) continue;
      json::Array features{std::string("v") + SERVER_PROTOCOL_VERSION, "t" + std::to_string(s->tcp_port())};
      if (s->ssl_port()) features.emplace_back("s" + std::to_string(s->ssl_port()));
      out.push_back(json::Array{host_of(s->index()), host_of(s->index()), std::move(features)});
    }
    return out;
  }

  json::Value state() const {
    json::Array list;
    for (const auto &s : servers) {
      json::Object o{{"index", s->index()}, {"tcp_port", s->tcp_port()},
                     {"host", host_of(s->index())},
                     {"server", host_of(s->index()) + ":" + std::to_string(s->tcp_port()) + ":t"}};
      if (s->ssl_port()) {
        o.set("ssl_port", s->ssl_port());
        o.set("ssl_server", host_of(s->index()) + ":" + std::to_string(s->ssl_port()) + ":s");
      }
      list.push_back(std::move(o));
    }
    json::Object out{{"servers", std::move(list)}, {"faucet_address", faucet ? faucet->address() : ""},
                     {"spork_address", regtest_spork_address()}, {"pid", static_cast<int64_t>(getpid())}};
    if (tls) {
      out.set("certificate_sha256", tls->fingerprint_sha256);
      out.set("certificate_pem", tls->certificate_pem);
    }
    if (peers) out.set("peers", peers->to_json());
    if (control_server) {
      out.set("control_port", control_server->port());
      out.set("control_token", token);
    }
    return out;
  }

  // Order matters: the faucet exists before any mining, masternodes are hooked in before the
  // initial blocks so those coinbases carry their roots, the TLS identity exists before servers
  // start, servers exist before the peers' height callback reads them, and the state file is
  // written last, when real ports are known.
  void setup() {
    std::shared_ptr<Chain> chain;
    if (opt.data_dir) {
      std::filesystem::create_directories(*opt.data_dir);
      faucet = Faucet::open(file("faucet_key"));
      if (std::filesystem::exists(file("chain.dat"))) {
        // Chain::load errors are not caught here, so a damaged chain file makes start() throw.
        chain = std::make_shared<Chain>(Chain::load(file("chain.dat"), opt.clock));
        logger.info("chain read at height " + std::to_string(chain->height()));
      }
    } else {
      faucet.emplace();
    }
    if (!chain) chain = std::make_shared<Chain>(opt.clock);
    if (opt.masternodes) start_masternodes(chain, *opt.masternodes);
    // Only a new, empty chain gets initial blocks; a chain read back at a positive height is left
    // as it was.
    if (chain->height() == 0 && opt.initial_blocks > 0) chain->mine(opt.initial_blocks, faucet->script());
    if (opt.tls) tls = opt.tls_identity ? *opt.tls_identity : TlsIdentity::make_self_signed();
    for (int i = 0; i < opt.servers; ++i) {
      ServerInfo info;
      info.banner = "Zuno Halvoren regtest server " + std::to_string(i) +
                    ": a private chain for trying the wallet; its coins are worth nothing.";
      info.donation_address = faucet->address();
      // Evaluated on each request, so a server's peer list always reflects the current set of
      // servers.
      info.peers = [this, i]() { return peers_of(i); };
      auto s = std::make_unique<IndexServer>(io, i, chain, std::move(info));
      // Looks up server i's current chain when it fires, so after diverge or join the changes
      // reach the servers on that chain. The size check covers a call made before this server is
      // pushed into `servers`.
      s->set_broadcast_listener([this, c = std::weak_ptr<Chain>(chain), i](const ChainChanges &ch) {
        // The server may follow another chain by now; tell the servers of the one it changed.
        if (i < static_cast<int>(servers.size())) apply(servers[static_cast<size_t>(i)]->chain(), ch);
      });
      // A base of 0 gives every server 0, meaning any free port; otherwise server i gets base + i,
      // so base 50001 puts server 2 on 50003.
      const auto port = [](uint16_t base, int i) { return base ? static_cast<uint16_t>(base + i) : uint16_t{0}; };
      s->start(host_of(i), port(opt.tcp_port, i), port(opt.ssl_port, i), tls ? &*tls : nullptr);
      if (mns) s->set_masternodes(mns, chain);
      servers.push_back(std::move(s));
    }
    if (opt.peers > 0) {
      // Reports server 0's current chain height, or 0 when there are no servers.
      auto height = [this]() { return servers.empty() ? 0 : servers[0]->chain()->height(); };
      peers = std::make_unique<SimulatedPeers>(io, height, sporks, locks);
      if (mns) peers->set_mnlistdiff_source([this](const Bytes &request, PeerFault fault) { return mnlistdiff(request, fault); });
      std::vector<std::string> hosts;
      // Peer i listens on 127.0.0.(i+1): three peers use .1, .2 and .3.
      for (int i = 0; i < opt.peers; ++i) hosts.push_back("127.0.0." + std::to_string(i + 1));
      peers->start(hosts, opt.peer_port);
    }
    if (opt.control) {
      // Sixteen random bytes, hex-encoded into a 32-character token.
      token = bh2u(random_bytes(16));
      LineHandlers h;
      h.on_open = [this](const std::shared_ptr<LineSession> &s) { authenticated[s->id()] = false; };
      // Closing the session that asked to stop triggers the stop only now, after its reply was
      // sent.
      h.on_close = [this](const std::shared_ptr<LineSession> &s) {
        authenticated.erase(s->id());
        if (stopping_session == s->id()) request_stop();
      };
      h.on_line = [this](const std::shared_ptr<LineSession> &s, std::string line) { control_line(s, line); };
      control_server = std::make_unique<LineServer>(io, h, kMaxControlLine);
      control_server->listen(opt.host, opt.control_port);
    }
    // The state file exists only with a data directory, and teardown() removes it again.
    if (opt.data_dir) write_state_file(file("state.json"), state());
  }

  // With a loaded chain, replay() rebuilds the list from its blocks; when the chain is new or the
  // replay fails, `count` fresh masternodes are added instead.
  void start_masternodes(const std::shared_ptr<Chain> &chain, int count) {
    mns = std::make_shared<MasternodeSet>();
    mn_chain = chain;
    // A chain read back brings its masternodes along; a new one gets `count` of them.
    if (chain->height() > 0 && mns->replay(*chain)) {
      logger.info("masternode list of the chain's blocks taken up");
    } else {
      for (int i = 0; i < count; ++i) mns->add();
    }
    // The callbacks hold their own shared_ptr to the set, so the set lives as long as the chain's
    // hooks do.
    chain->set_coinbase_roots([m = mns](const Chain &c, int h) { return m->build(c, h); });
    chain->set_block_special_txs([m = mns](const Chain &, int h) { return m->special_txs(h); });
    // Picks an LLMQ_50_60 signing quorum at SIGNING_OFFSET below the masternode chain's tip,
    // clamped at 0; `wrong` is passed through unchanged. It yields nothing when no quorum is
    // available.
    locks->set_quorum_picker([this](const Bytes &request_id, bool wrong) -> std::optional<TestQuorum> {
      const std::optional<QuorumSecret> q = mns->signing_quorum(
          static_cast<uint8_t>(LLMQType::LLMQ_50_60), request_id, std::max(0, mn_chain->height() - SIGNING_OFFSET),
          wrong);
      if (!q) return std::nullopt;
      TestQuorum t;
      t.llmq_type = q->commit.llmqType;
      t.quorum_hash = q->commit.quorumHash;
      t.secret_key = q->secret_key;
      t.public_key = q->commit.quorumPublicKey;
      return t;
    });
  }

  // A peer's answer to getmnlistd on the masternodes' chain; nothing for a block it lacks.
  std::optional<Bytes> mnlistdiff(const Bytes &request, PeerFault fault) const {
    // Re-encodes the raw bytes as hex for the parser; a parse error propagates to the peer
    // session.
    const ZunoGetMNListDMsg req = ZunoGetMNListDMsg::from_hex(bh2u(request));  // SerializationError ends the session
    // Other hashes are found by scanning the masternode chain from the tip down and comparing
    // display-encoded hashes; an unknown hash gives nothing.
    const auto height_of = [this](const Bytes &hash) -> std::optional<int> {
      if (std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; })) return 0;
      const std::string display = hash_encode(hash);
      for (int h = mn_chain->height(); h >= 0; --h)
        if (mn_chain->block_hash(h) == display) return h;
      return std::nullopt;
    };
    const std::optional<int> base = height_of(req.baseBlockHash);
    const std::optional<int> height = height_of(req.blockHash);
    // Unknown blocks, or a base above the target, get no answer at all.
    if (!base || !height || *base > *height) return std::nullopt;
    // Only the two mnlistdiff faults alter the diff; every other peer fault yields a correct one.
    const DiffFault diff_fault = fault == PeerFault::mnlistdiff_wrong_root     ? DiffFault::wrong_list_root
                                 : fault == PeerFault::mnlistdiff_wrong_branch ? DiffFault::wrong_branch
                                                                               : DiffFault::none;
    return mns->diff(*mn_chain, *base, *height, diff_fault).serialize();
  }

  // Gate for the masternode methods: throws when the network started without masternodes.
  MasternodeSet &masternodes() {
    if (!mns) throw RpcError(RPC_BAD_REQUEST, "masternodes are off (start with --masternodes N)");
    return *mns;
  }

  // Listeners stop first, then server 0's current chain, which may be a diverged one, is saved.
  // Save errors are logged rather than thrown, so stop() still finishes.
  void teardown() {
    if (control_server) control_server->stop();
    if (peers) peers->stop();
    for (auto &s : servers) s->stop();
    if (opt.data_dir && !servers.empty()) {
      try {
        servers[0]->chain()->save(file("chain.dat"));
        std::filesystem::remove(file("state.json"));
      } catch (const std::exception &e) {
        logger.error(std::string("could not keep the chain: ") + e.what());
      }
    }
  }

  // Handles one control line. Each reply is a single compact JSON-RPC 2.0 object carrying either
  // result or error, with the request's id echoed back.
  void control_line(const std::shared_ptr<LineSession> &s, const std::string &line) {
    auto reply = [&](const json::Value &id, std::optional<json::Value> result, int code = 0, const std::string &msg = "") {
      json::Object o{{"jsonrpc", "2.0"}};
      if (result) o.set("result", std::move(*result));
      else o.set("error", json::Object{{"code", code}, {"message", msg}});
      o.set("id", id);
      s->send_line(json::dump(json::Value(std::move(o)), {.compact = true}));
    };
    std::optional<json::Value> req = json::try_parse(line);
    if (!req || !req->is_object() || !req->find("method") || !req->at("method").is_string()) {
      // An unparseable or method-less line gets a null id, since none can be read.
      reply(nullptr, std::nullopt, RPC_INVALID_REQUEST, "not a JSON-RPC request");
      return;
    }
    const json::Value id = req->find("id") ? *req->find("id") : json::Value();
    const std::string method = req->at("method").as_string();
    json::Array params;
    if (const json::Value *p = req->find("params"); p && p->is_array()) params = p->as_array();
    // operator[] inserts false for an unknown session, so a missing entry counts as
    // unauthenticated.
    bool &authed = authenticated[s->id()];
    if (method == "auth") {
      // The compare uses constant_time_compare; a wrong token also closes the session, so each
      // connection gets one try.
      authed = !params.empty() && params[0].is_string() && constant_time_compare(params[0].as_string(), token);
      if (authed) reply(id, json::Value(true));
      else {
        reply(id, std::nullopt, RPC_BAD_REQUEST, "wrong token");
        s->close();
      }
      return;
    }
    if (!authed) {
      reply(id, std::nullopt, RPC_BAD_REQUEST, "call auth with the control token first");
      return;
    }
    try {
      // The stop goes through on_close of this session rather than happening here, so the client
      // receives its `true` before the network goes down.
      if (method == "stop") {
        // The answer goes out first; the network stops once this client has it.
        reply(id, json::Value(true));
        stopping_session = s->id();
        s->close();
        return;
      }
      // Every exception from call() becomes an error reply, RpcError keeping its own code, and the
      // session stays open.
      reply(id, call(method, params));
    } catch (const RpcError &e) {
      reply(id, std::nullopt, e.code(), e.what());
    } catch (const std::exception &e) {
      reply(id, std::nullopt, RPC_BAD_REQUEST, e.what());
    }
  }

  // One control call, on the loop thread.
  json::Value call(const std::string &method, const json::Array &p) {
    // "info" adds server 0's height, tip, mempool and faucet balance, plus each server's chain and
    // session count, to state().
    if (method == "info") {
      json::Value out = state();
      IndexServer &s0 = server(0);
      out["height"] = s0.chain()->height();
      out["tip"] = s0.chain()->block_hash(s0.chain()->height());
      out["mempool"] = strings(s0.chain()->mempool_txids());
      out["faucet_spendable"] = coins(faucet->spendable(*s0.chain()));
      json::Array heights;
      for (const auto &s : servers) heights.push_back(json::Object{{"height", s->chain()->height()},
                                                                     {"tip", s->chain()->block_hash(s->chain()->height())},
                                                                     {"sessions", static_cast<int64_t>(s->session_count())}});
      out["chains"] = std::move(heights);
      return out;
    }
    // count defaults to 1 and must lie between 1 and 1000000; the address defaults to the faucet's
    // script and the server to 0.
    if (method == "mine") {
      const int64_t count = int_arg(p, 0, 1, "count");
      if (count < 1 || count > 1000000) throw RpcError(RPC_BAD_REQUEST, "count must be 1 to 1000000");
      const Bytes script = opt_param(p, 1) ? script_of(text_arg(p, 1, "address")) : faucet->script();
      IndexServer &s = server(int_arg(p, 2, 0, "server"));
      // One block at a time, so that clients hear of every new tip.
      std::vector<std::string> hashes;
      for (int64_t i = 0; i < count; ++i) {
        ChainChanges changes;
        // Mines one block per iteration and applies its changes at once, so clients are told of
        // each intermediate tip.
        hashes.push_back(s.chain()->mine(1, script, false, &changes).at(0));
        apply(s.chain(), changes);
      }
      return json::Object{{"blocks", strings(hashes)}, {"height", s.chain()->height()}};
    }
    // The amount goes through mivs_of, so "1.5" and 1.5 both send 150000000 mivs; faucet
    // rejections become RPC_BAD_REQUEST.
    if (method == "send") {
      const Bytes script = script_of(text_arg(p, 0, "address"));
      const json::Value *amount = opt_param(p, 1);
      if (!amount) throw RpcError(RPC_INVALID_PARAMS, "missing amount");
      IndexServer &s = server(int_arg(p, 2, 0, "server"));
      ChainChanges changes;
      std::string txid;
      try {
        txid = faucet->send(*s.chain(), script, mivs_of(*amount), &changes);
      } catch (const TxRejected &e) {
        throw RpcError(RPC_BAD_REQUEST, e.what());
      } catch (const HalvorenError &e) {
        throw RpcError(RPC_BAD_REQUEST, e.what());
      }
      apply(s.chain(), changes);
      return txid;
    }
    // blocks defaults to depth + 1, so depth 2 replaces two blocks with three and the new branch
    // is longer.
    if (method == "reorg") {
      const int64_t depth = int_arg(p, 0, std::nullopt, "depth");
      const int64_t blocks = int_arg(p, 1, depth + 1, "number of new blocks");
      const ReorgMode mode = reorg_mode(opt_param(p, 2));
      IndexServer &s = server(int_arg(p, 3, 0, "server"));
      reorganize(s.chain(), depth, blocks, mode);
      return json::Object{{"height", s.chain()->height()}, {"tip", s.chain()->block_hash(s.chain()->height())}};
    }
    // Gives the server its own copy of the chain. Depth defaults to 0, which only copies;
    // otherwise the copy is reorganised, and its changes are dropped because no other server
    // follows it.
    if (method == "diverge") {
      IndexServer &s = server(int_arg(p, 0, std::nullopt, "server"));
      const int64_t depth = int_arg(p, 1, 0, "depth");
      const int64_t blocks = int_arg(p, 2, depth + 1, "number of new blocks");
      auto own = std::make_shared<Chain>(*s.chain());
      own->set_coinbase_roots({});  // the masternode list follows one chain only
      own->set_block_special_txs({});
      if (depth > 0) {
        ChainChanges ignored;
        try {
          own->reorganize(static_cast<int>(depth), static_cast<int>(blocks), ReorgMode::to_mempool, faucet->script(), &ignored);
        } catch (const std::invalid_argument &e) {
          throw RpcError(RPC_BAD_REQUEST, e.what());
        }
      }
      s.set_chain(own);
      return json::Object{{"height", own->height()}, {"tip", own->block_hash(own->height())}};
    }
    // Both servers then share one chain object, so apply() reaches them together from now on.
    if (method == "join") {
      IndexServer &s = server(int_arg(p, 0, std::nullopt, "server"));
      IndexServer &other = server(int_arg(p, 1, std::nullopt, "other server"));
      s.set_chain(other.chain());
      return json::Object{{"height", s.chain()->height()}, {"tip", s.chain()->block_hash(s.chain()->height())}};
    }
    if (method == "fault") {
      IndexServer &s = server(int_arg(p, 0, std::nullopt, "server"));
      const std::string name = text_arg(p, 1, "fault name");
      try {
        // With no third parameter the fault is set to true.
        s.faults().set(name, p.size() > 2 ? p[2] : json::Value(true));
      } catch (const std::invalid_argument &e) {
        throw RpcError(RPC_BAD_REQUEST, e.what());
      }
      return s.faults().to_json();
    }
    if (method == "faults") return server(int_arg(p, 0, 0, "server")).faults().to_json();
    if (method == "clear_faults") {
      IndexServer &s = server(int_arg(p, 0, 0, "server"));
      // Resets every fault of the server to the defaults of ServerFaults.
      s.faults() = ServerFaults{};
      return s.faults().to_json();
    }
    if (method == "new_certificate") {
      if (!tls) throw RpcError(RPC_BAD_REQUEST, "the servers do not speak TLS");
      const json::Value *expired = opt_param(p, 0);
      if (expired && !expired->is_bool()) throw RpcError(RPC_INVALID_PARAMS, "expired should be true or false");
      const auto now = std::chrono::system_clock::now();
      // An expired certificate is valid from 30 days ago to 1 day ago. Every server then switches
      // to the new identity, and its fingerprint is returned.
      tls = expired && expired->as_bool()
                ? TlsIdentity::make_self_signed(now - std::chrono::hours(24 * 30), now - std::chrono::hours(24))
                : TlsIdentity::make_self_signed();
      for (auto &s : servers) s->set_tls_identity(*tls);
      return tls->fingerprint_sha256;
    }
    if (method == "address") {
      const std::string address = text_arg(p, 0, "address");
      // The scripthash is derived from the address's script, and history and balance are looked up
      // by it.
      const std::string sh = script_to_scripthash(bh2u(script_of(address)));
      const Chain &chain = *server(int_arg(p, 1, 0, "server")).chain();
      json::Array history;
      for (const HistoryItem &i : chain.history(sh)) history.push_back(json::Object{{"txid", i.txid}, {"height", i.height}});
      const auto [confirmed, unconfirmed] = chain.balance(sh);
      return json::Object{{"address", address},
                          {"scripthash", sh},
                          {"confirmed", coins(confirmed)},
                          {"unconfirmed", coins(unconfirmed)},
                          {"history", std::move(history)}};
    }
    if (method == "transaction") {
      const std::string txid = text_arg(p, 0, "transaction id");
      // Returns the raw transaction as hex, or an error when this server's chain does not have it.
      const std::optional<FoundTx> found = server(int_arg(p, 1, 0, "server")).chain()->find_tx(txid);
      if (!found) throw RpcError(RPC_BAD_REQUEST, "no such transaction: " + txid);
      return bh2u(found->tx->raw);
    }
    if (method == "peers") return peers ? peers->to_json() : json::Value(json::Array{});
    if (method == "peer_fault") {
      const int64_t index = int_arg(p, 0, std::nullopt, "peer");
      // Refused when there are no peers or the index is outside 0..count-1.
      if (!peers || index < 0 || static_cast<size_t>(index) >= peers->count())
        throw RpcError(RPC_BAD_REQUEST, "no peer " + std::to_string(index));
      try {
        peers->set_fault(static_cast<size_t>(index), peer_fault_from_name(text_arg(p, 1, "fault mode")));
      } catch (const std::invalid_argument &e) {
        throw RpcError(RPC_BAD_REQUEST, e.what());
      }
      return peers->to_json().at(static_cast<size_t>(index));
    }
    if (method == "sporks") {
      // Without parameters the call only reads the table; with NAME and VALUE it sets one first.
      if (!p.empty()) {
        const std::string name = text_arg(p, 0, "spork name");
        const int64_t value = int_arg(p, 1, std::nullopt, "spork value");
        try {
          sporks->set(name, value);
        } catch (const std::invalid_argument &e) {
          throw RpcError(RPC_BAD_REQUEST, e.what());
        }
      }
      return sporks->to_json();
    }
    if (method == "masternodes") {
      json::Array out;
      // The list and quorums are read at the masternode chain's tip, not at the tip of a given
      // server.
      for (const auto &[key, e] : masternodes().state(mn_chain->height()).protx_mns) out.push_back(e.entry.to_record());
      return out;
    }
    if (method == "quorums") {
      json::Array out;
      for (const auto &[key, q] : masternodes().state(mn_chain->height()).quorums) out.emplace_back(q.commit.serialize_hex());
      return out;
    }
    if (method == "masternode_add") return masternodes().add();
    // The change, remove and ban calls all return the ProRegTx hash, and any failure, including a
    // bad IP:PORT, becomes RPC_BAD_REQUEST.
    if (method == "masternode_change" || method == "masternode_remove" || method == "masternode_ban") {
      MasternodeSet &set = masternodes();
      const std::string hash = text_arg(p, 0, "ProRegTx hash");
      try {
        if (method == "masternode_remove") {
          set.remove(hash);
        } else if (method == "masternode_ban") {
          set.ban(hash);
        } else {
          const std::string what = text_arg(p, 1, "\"IP:PORT\" or \"operator_key\"");
          if (what == "operator_key") {
            set.change_operator_key(hash);
          } else {
            const auto colon = what.rfind(':');
            if (colon == std::string::npos) throw std::invalid_argument("expected IP:PORT, got " + what);
            const int port = std::stoi(what.substr(colon + 1));
            if (port < 1 || port > 65535) throw std::invalid_argument("bad port in " + what);
            set.change_service(hash, what.substr(0, colon), static_cast<uint16_t>(port));
          }
        }
      } catch (const std::exception &e) {
        throw RpcError(RPC_BAD_REQUEST, e.what());
      }
      return hash;
    }
    if (method == "quorum") return regtest_quorum().to_json();
    if (method == "islock") {
      const std::string txid = text_arg(p, 0, "transaction id");
      const ZunoISLockMsg *lock = locks->find(txid);
      if (!lock) throw RpcError(RPC_BAD_REQUEST, "no instant lock of " + txid);
      return bh2u(lock->serialize());
    }
    // Reached only through control() from C++: there is no session to close, so the stop is
    // requested directly.
    if (method == "stop") {
      request_stop();
      return true;
    }
    throw RpcError(RPC_METHOD_NOT_FOUND, "unknown control method " + method);
  }

  void reorganize(const std::shared_ptr<Chain> &chain, int64_t depth, int64_t blocks, ReorgMode mode) {
    // Depth must be between 1 and the height, and blocks at least depth + 1 and at most 1000000:
    // at height 110, depth 3 needs 4 or more blocks.
    if (depth < 1 || depth > chain->height() || blocks < depth + 1 || blocks > 1000000)
      throw RpcError(RPC_BAD_REQUEST, "a reorganisation takes 1 to height blocks away and mines more than it took");
    ChainChanges changes;
    chain->reorganize(static_cast<int>(depth), static_cast<int>(blocks), mode, faucet->script(), &changes);
    apply(chain, changes);
  }

  // The flag is set under the mutex so a waiter cannot miss it, and the notify happens after the
  // lock is released.
  void request_stop() {
    {
      std::lock_guard<std::mutex> lock(stop_mutex);
      stop_requested = true;
    }
    stop_cv.notify_all();
  }

  template <class F>
  auto on_loop(F fn) -> decltype(fn()) {
    // Runs inline before start(), after stop(), or when already on the loop thread, where posting
    // and waiting would block the loop on itself.
    if (!started || stopped || std::this_thread::get_id() == loop_thread) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    // The task is captured by reference, which holds because this thread blocks on the future
    // until it has run; get() rethrows any exception from fn.
    boost::asio::post(io, [&task]() { task(); });
    return result.get();
  }
};

RegtestNetwork::RegtestNetwork(NetworkOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops a running network on destruction; does nothing if it never started or has already stopped.
RegtestNetwork::~RegtestNetwork() { stop(); }

// setup() runs on the caller's thread before the loop exists, so bind or load errors throw
// straight out of start(), and a second call does nothing.
void RegtestNetwork::start() {
  Impl &m = *impl_;
  if (m.started) return;
  m.setup();
  m.work.emplace(m.io.get_executor());
  m.started = true;
  std::promise<void> running;
  auto ready = running.get_future();
  m.finished = std::make_shared<std::promise<void>>();
  m.finished_future = m.finished->get_future();
  // `running` lives on start()'s stack, which is valid because start() waits on `ready` before
  // returning.
  m.thread = std::thread([&m, &running, finished = m.finished]() {
    m.loop_thread = std::this_thread::get_id();
    running.set_value();
    m.io.run();
    finished->set_value();
  });
  // Waits until loop_thread is recorded, so on_loop can recognise the loop thread from the moment
  // start() returns.
  ready.wait();
}

void RegtestNetwork::stop() {
  Impl &m = *impl_;
  if (!m.started || m.stopped) return;
  // Teardown runs on the loop; stopped is set only afterwards, so from then on control() refuses
  // and on_loop runs inline.
  m.on_loop([&m]() { m.teardown(); });
  m.stopped = true;
  m.work.reset();
  // Sessions finish their goodbyes and the loop ends by itself; a client that holds a
  // goodbye up is not waited for long.
  if (m.finished_future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) m.io.stop();
  m.thread.join();
  // Wakes wait_for_stop_request() even when the stop came from the C++ side.
  m.request_stop();
}

void RegtestNetwork::wait_for_stop_request() {
  std::unique_lock<std::mutex> lock(impl_->stop_mutex);
  // The predicate guards against spurious wakeups and returns at once if the stop was already
  // requested.
  impl_->stop_cv.wait(lock, [this]() { return impl_->stop_requested; });
}

void RegtestNetwork::request_stop() { impl_->request_stop(); }

json::Value RegtestNetwork::control(const std::string &method, const json::Array &params) {
  // Checked before posting, so calls after stop() fail instead of running inline on a torn-down
  // network.
  if (impl_->stopped) throw RpcError(RPC_BAD_REQUEST, "the network has stopped");
  return impl_->on_loop([&]() { return impl_->call(method, params); });
}

json::Value RegtestNetwork::state() const {
  return impl_->on_loop([this]() { return impl_->state(); });
}

std::string RegtestNetwork::server_text(int index, bool tls) const {
  return impl_->on_loop([&]() {
    IndexServer &s = impl_->server(index);
    return impl_->host_of(index) + ":" + std::to_string(tls ? s.ssl_port() : s.tcp_port()) + (tls ? ":s" : ":t");
  });
}

uint16_t RegtestNetwork::control_port() const {
  return impl_->on_loop([this]() { return impl_->control_server ? impl_->control_server->port() : uint16_t{0}; });
}

// Reads the faucet directly, without going through the loop; it returns "" before start().
std::string RegtestNetwork::faucet_address() const { return impl_->faucet ? impl_->faucet->address() : ""; }

std::vector<std::string> RegtestNetwork::mine(int count, const std::optional<std::string> &address, int server) {
  // A missing address is sent as a null JSON value, which opt_param treats as absent, so the
  // faucet receives the blocks.
  json::Value r = control("mine", json::Array{count, address ? json::Value(*address) : json::Value(), server});
  std::vector<std::string> out;
  for (const json::Value &h : r.at("blocks").as_array()) out.push_back(h.as_string());
  return out;
}

std::string RegtestNetwork::send(const std::string &address, int64_t mivs, int server) {
  // Decimal(mivs, -8) turns mivs back into coins, 150000000 into 1.5, which mivs_of converts back
  // exactly.
  return control("send", json::Array{address, json::Value(Decimal(mivs, -8)), server}).as_string();
}

int RegtestNetwork::height(int server) {
  // Reports the height of the chain the server currently follows, which after diverge may differ
  // from server 0's.
  return impl_->on_loop([&]() { return impl_->server(server).chain()->height(); });
}

}  // namespace halvoren::regtest
