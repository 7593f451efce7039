// The network's requests on the main server: the best-effort wrapper and what runs
// through it, the information asked of every new main server, the masternode-list
// requests, and HTTP through the proxy.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/bytes.h"
#include "core/network/await_outcome.h"
#include "core/network/broadcast.h"
#include "core/network/network.h"
#include "core/network/async_sleep.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each round that finds no usable session, or drops one, counts; ten such rounds end in
// BestEffortRequestFailed.
constexpr int kBestEffortRounds = 10;

}  // namespace

template <typename T>
asio::awaitable<T> Network::best_effort(Request<T> request, bool untrusted_errors) {
  // Each round takes whatever is the main session at that moment, so a retry after a dropped
  // session lands on the next main server.
  for (int round = 0; round < kBestEffortRounds; ++round) {
    std::shared_ptr<Interface> iface;
    {
      // interface_ is read under interfaces_lock_ and copied into a shared_ptr, so the session
      // stays alive for this round even if the main server changes.
      std::lock_guard guard(interfaces_lock_);
      iface = interface_;
    }
    // A session that is not ready, is closing or has no request channel counts as absent: the
    // round waits for a default server change, at most main_server_wait, and is spent.
    if (!iface || !iface->ready() || iface->closing() || !iface->requests()) {
      co_await default_server_changed_.wait(timers_.main_server_wait);
      continue;
    }
    // Races the request against the session closing; outcome() turns the request's result or
    // exception into a value, so a failure is inspected below instead of being thrown out of the
    // race.
    auto race = co_await (outcome(request(*iface)) || iface->wait_closed());
    if (race.index() == 1) continue;  // the session went down first: try the next main server
    std::pair<std::optional<T>, std::exception_ptr> done = std::move(std::get<0>(race));
    // Success returns at once; only failures reach the classification below.
    if (!done.second) co_return std::move(*done.first);
    bool drop_session = false;
    // Exceptions of any other type are not caught here and leave best_effort as they are.
    try {
      std::rethrow_exception(done.second);
    } catch (const RequestTimedOut &) {
      drop_session = true;
    } catch (const GracefulDisconnect &) {
      drop_session = true;  // the session ended under the request
    } catch (const RequestCorrupted &e) {
      logger_.info(std::string("RequestCorrupted: ") + e.what());
      drop_session = true;
    } catch (const RPCError &e) {
      // With untrusted_errors false, as broadcast_transaction passes, the RPC error propagates
      // unchanged; otherwise it is wrapped so the server's text reaches only the log.
      if (!untrusted_errors) throw;
      UntrustedServerReturnedError error(e.server_message());
      logger_.info(error.debug_text());
      throw error;
    }
    if (drop_session) {
      close_interface(iface);
      // The round ends only once the dropped session has closed, so the next round reads the main
      // interface after the close.
      co_await iface->wait_closed();
    }
  }
  throw BestEffortRequestFailed();
}

// The requests are named before they are awaited: g++ 12 destroys a temporary made
// inside a co_await expression twice.

asio::awaitable<MerkleProof> Network::get_merkle_for_transaction(std::string txid, int height) {
  Request<MerkleProof> request = [txid, height](Interface &i) {
    return i.requests()->get_merkle_for_transaction(txid, height);
  };
  co_return co_await best_effort<MerkleProof>(std::move(request));
}

asio::awaitable<std::string> Network::get_transaction(std::string txid, std::optional<std::chrono::milliseconds> timeout) {
  Request<std::string> request = [txid, timeout](Interface &i) { return i.requests()->get_transaction(txid, timeout); };
  co_return co_await best_effort<std::string>(std::move(request));
}

asio::awaitable<std::vector<HistoryEntry>> Network::get_history_for_scripthash(std::string scripthash) {
  Request<std::vector<HistoryEntry>> request = [scripthash](Interface &i) {
    return i.requests()->get_history_for_scripthash(scripthash);
  };
  co_return co_await best_effort<std::vector<HistoryEntry>>(std::move(request));
}

asio::awaitable<std::vector<Unspent>> Network::listunspent_for_scripthash(std::string scripthash) {
  Request<std::vector<Unspent>> request = [scripthash](Interface &i) {
    return i.requests()->listunspent_for_scripthash(scripthash);
  };
  co_return co_await best_effort<std::vector<Unspent>>(std::move(request));
}

asio::awaitable<ServerBalance> Network::get_balance_for_scripthash(std::string scripthash) {
  Request<ServerBalance> request = [scripthash](Interface &i) { return i.requests()->get_balance_for_scripthash(scripthash); };
  co_return co_await best_effort<ServerBalance>(std::move(request));
}

asio::awaitable<TxAtPosition> Network::get_txid_from_txpos(int height, int64_t pos, bool merkle) {
  Request<TxAtPosition> request = [height, pos, merkle](Interface &i) {
    return i.requests()->get_txid_from_txpos(height, pos, merkle);
  };
  co_return co_await best_effort<TxAtPosition>(std::move(request));
}

asio::awaitable<std::optional<std::pair<bool, int>>> Network::request_chunk(int height, std::optional<int> tip,
                                                                           bool can_return_early) {
  Request<std::optional<std::pair<bool, int>>> request = [height, tip, can_return_early](Interface &i) {
    // Goes through the interface itself rather than its request channel, yet best_effort still
    // needs requests() set before it uses the session.
    return i.request_chunk(height, tip, can_return_early);
  };
  co_return co_await best_effort<std::optional<std::pair<bool, int>>>(std::move(request));
}

asio::awaitable<std::string> Network::broadcast_transaction(Transaction tx) {
  // The timeout is read once and captured, so every retry round uses the same urgent limit.
  const std::chrono::milliseconds timeout = urgent_timeout();
  Request<std::string> request = [tx = std::move(tx), timeout, logger = logger_](Interface &i) {
    return halvoren::broadcast_transaction(*i.requests(), tx, logger, timeout);
  };
  co_return co_await best_effort<std::string>(std::move(request), false);
}

// ---- information from a new main server ----

void Network::request_server_info(const std::shared_ptr<Interface> &iface) {
  // Each part on its own: one that fails (the session ended, a bad reply) leaves the others.
  spawn(request_banner(iface));
  spawn(request_donation_address(iface));
  spawn(request_relay_fee(iface));
  spawn(request_fee_histogram(iface));
  spawn(request_server_peers(iface));
}

asio::awaitable<void> Network::request_banner(std::shared_ptr<Interface> iface) {
  try {
    std::string banner = co_await iface->requests()->get_banner();
    {
      // The block scope releases interfaces_lock_ before notify(), so the event is sent without
      // the lock held.
      std::lock_guard guard(interfaces_lock_);
      banner_ = std::move(banner);
    }
    notify("banner");
  } catch (const NetworkException &e) {
    logger_.info(std::string("banner request failed: ") + e.what());
  }
}

asio::awaitable<void> Network::request_donation_address(std::shared_ptr<Interface> iface) {
  try {
    std::string address = co_await iface->requests()->get_donation_address();
    std::lock_guard guard(interfaces_lock_);
    // No event is sent for the donation address or the relay fee; they are only stored.
    donation_address_ = std::move(address);
  } catch (const NetworkException &e) {
    logger_.info(std::string("donation address request failed: ") + e.what());
  }
}

asio::awaitable<void> Network::request_relay_fee(std::shared_ptr<Interface> iface) {
  try {
    const int64_t fee = co_await iface->requests()->relayfee();
    std::lock_guard guard(interfaces_lock_);
    relay_fee_ = fee;
  } catch (const NetworkException &e) {
    logger_.info(std::string("relay fee request failed: ") + e.what());
  }
}

asio::awaitable<void> Network::request_fee_histogram(std::shared_ptr<Interface> iface) {
  // Unlike the other information requests, this one checks for a session and a request channel
  // first and returns quietly without them.
  if (!iface || !iface->requests()) co_return;
  try {
    // Marked as requested before the reply arrives, so the one-minute check counts from the
    // request even if the request fails.
    config_.requested_fee_estimates();
    FeeHistogram histogram = co_await iface->requests()->get_fee_histogram();
    config_.set_mempool_fees(histogram);
    logger_.info("fee_histogram " + json::dump(config_.mempool_fees_json(), {.compact = true}));
    notify("fee_histogram");
  } catch (const NetworkException &e) {
    logger_.info(std::string("fee histogram request failed: ") + e.what());
  }
}

asio::awaitable<void> Network::request_server_peers(std::shared_ptr<Interface> iface) {
  try {
    json::Value reply = co_await iface->requests()->get_server_peers();
    json::Array items = reply.as_array();
    // Shuffling before the cut keeps a random subset when the server lists many peers; for
    // example, with 8 default servers only 28 of 100 listed peers are kept.
    std::shuffle(items.begin(), items.end(), random_);
    const size_t keep = default_servers_.size() + 20;
    if (items.size() > keep) items.resize(keep);
    ServerMap learned = parse_servers(json::Value(std::move(items)), net_);
    {
      std::lock_guard guard(recent_servers_lock_);
      // The learned peers replace those from the previous main server instead of adding to them.
      server_peers_ = std::move(learned);
    }
    notify("servers");
  } catch (const NetworkException &e) {
    logger_.info(std::string("server peers request failed: ") + e.what());
  }
}

// ---- masternode list ----

asio::awaitable<json::Value> Network::protx_diff(int base, int height) {
  const std::chrono::milliseconds timeout = generic_timeout();
  Request<json::Value> request = [base, height, timeout](Interface &i) {
    return i.requests()->protx_diff(base, height, timeout);
  };
  co_return co_await best_effort<json::Value>(std::move(request));
}

asio::awaitable<json::Value> Network::protx_info(std::string protx_hash) {
  // Checked before any request, so a malformed hash fails locally and is never sent to a server.
  if (!is_hash256_str(protx_hash)) throw std::invalid_argument(protx_hash + " is not a txid");
  const std::chrono::milliseconds timeout = generic_timeout();
  Request<json::Value> request = [protx_hash, timeout](Interface &i) {
    return i.requests()->protx_info(protx_hash, timeout);
  };
  co_return co_await best_effort<json::Value>(std::move(request));
}

// ---- HTTP ----

asio::awaitable<HttpResponse> Network::http(HttpRequest request) {
  // A proxy given with the request is kept; otherwise the network's current proxy is used.
  if (!request.proxy) request.proxy = proxy();
  co_return co_await http_request(std::move(request));
}

std::string Network::send_http_on_proxy(const std::string &method, const std::string &url, std::optional<std::string> body,
                                        std::optional<json::Value> json_body, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  // A JSON body takes precedence over a text body when both are given.
  if (json_body) {
    request.body = json::dump(*json_body, {.compact = true});
    request.content_type = "application/json";
  } else if (body) {
    request.body = std::move(body);
  }
  // The request keeps its own time limit; the extra second covers handing it to the loop.
  HttpResponse response = run_from_another_thread(http(std::move(request)), timeout + std::chrono::seconds(1));
  // Status 400 and above becomes an HttpError carrying the status; lower codes, such as 3xx,
  // return their body as is.
  if (response.status >= 400) throw HttpError("HTTP error " + std::to_string(response.status), response.status);
  return std::move(response.body);
}

}  // namespace halvoren
