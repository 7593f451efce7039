// The daemon's JSON-RPC server: authenticated "ping" calls per second over keep-alive
// HTTP connections on loopback, from one client and from ten at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/foundations/base64.h"
#include "core/shell/commands_server.h"
#include "core/shell/event_loop.h"
#include "core/foundations/coroutine_frames.h"

namespace {

using namespace halvoren;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<json::Value> answer_true(json::Value) { co_return json::Value(true); }

// `calls` pings over one connection; throws when one is not answered with true.
void ping_over_one_connection(uint16_t port, int calls) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string login = "user:secret";
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization,
          "Basic " + base64_encode(reinterpret_cast<const uint8_t *>(login.data()), login.size()));
  req.set(http::field::content_type, "application/json");
  req.body() = R"({"jsonrpc":"2.0","id":"1","method":"ping","params":[]})";
  req.keep_alive(true);
  req.prepare_payload();
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result() != http::status::ok || res.body().find("\"result\":true") == std::string::npos)
      throw std::runtime_error("ping failed: " + res.body());
  }
}

void BM_Rpc_PingRoundTrips(benchmark::State &state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kCallsPerClient = 500;
  EventLoop loop;
  loop.start();
  CommandsServer server(loop.context().get_executor(), CommandsServerOptions{},
                        []() { return std::make_pair(std::string("user"), std::string("secret")); });
  server.register_method("ping", answer_true);
  const uint16_t port = server.listen().port();
  asio::co_spawn(loop.context(), server.run(), asio::detached);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) threads.emplace_back(ping_over_one_connection, port, kCallsPerClient);
    for (auto &t : threads) t.join();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(clients) * kCallsPerClient * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  std::promise<void> stopped;
  loop.post([&]() {
    server.stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  loop.stop();
}
BENCHMARK(BM_Rpc_PingRoundTrips)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
