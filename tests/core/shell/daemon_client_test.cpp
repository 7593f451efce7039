#include "core/shell/daemon_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/foundations/base64.h"
#include "core/shell/simple_config.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TEST(DaemonClient, LockFileLine) {
  auto info = parse_lockfile("(('127.0.0.1', 7777), 1765000000.25)\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->host, "127.0.0.1");
  EXPECT_EQ(info->port, 7777);
  ASSERT_TRUE(info->created);
  EXPECT_DOUBLE_EQ(*info->created, 1765000000.25);
  EXPECT_EQ(parse_lockfile(format_lockfile(*info))->port, 7777);
  EXPECT_FALSE(parse_lockfile("(('127.0.0.1', 7777), None)")->created);
  for (const char *bad : {"", "garbage", "(('127.0.0.1', 0), 1.0)", "(('127.0.0.1', 70000), 1.0)",
                          "(('', 1), 1.0)", "(('h', 1), x)", "(('h', 1), 1.0", "((\"h\", 1), 1.0)"})
    EXPECT_FALSE(parse_lockfile(bad)) << bad;
}

// A one-shot loopback server answering one request; records what it received.
struct FakeDaemon {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  http::request<http::string_body> received;
  std::thread thread;

  explicit FakeDaemon(unsigned status, std::string body) {
    thread = std::thread([this, status, body] {
      asio::ip::tcp::socket socket(ctx);
      acceptor.accept(socket);
      boost::beast::flat_buffer buffer;
      http::read(socket, buffer, received);
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.body() = body;
      res.prepare_payload();
      http::write(socket, res);
    });
  }
  ~FakeDaemon() { thread.join(); }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class DaemonClientRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Object options;
    options.set("halvoren_path", dir_.path().string());
    config_ = std::make_unique<SimpleConfig>(options);
    config_->set_key("rpcuser", "alice");
    config_->set_key("rpcpassword", "s3cret");
  }
  void write_lockfile(uint16_t port) {
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(get_lockfile(*config_)) << format_lockfile({"127.0.0.1", port, now});
  }
  testing::TempDir dir_;
  std::unique_ptr<SimpleConfig> config_;
};

TEST_F(DaemonClientRequest, SendsJsonRpcWithBasicAuthAndReturnsTheResult) {
  FakeDaemon daemon(200, R"({"jsonrpc": "2.0", "id": "1", "result": {"confirmed": "1.5"}})");
  write_lockfile(daemon.port());
  json::Value result = daemon_request(*config_, "run_cmdline", json::Array{json::Object{{"cmd", "getbalance"}}}, 10);
  EXPECT_EQ(json::dump(result), R"({"confirmed": "1.5"})");

  json::Value sent = json::parse(daemon.received.body());
  EXPECT_EQ(sent.at("jsonrpc").as_string(), "2.0");
  EXPECT_TRUE(sent.at("id").is_string());
  EXPECT_EQ(sent.at("method").as_string(), "run_cmdline");
  EXPECT_EQ(sent.at("params").at(0).at("cmd").as_string(), "getbalance");
  std::string expected_auth = "alice:s3cret";
  EXPECT_EQ(std::string(daemon.received[http::field::authorization]),
            "Basic " + base64_encode(reinterpret_cast<const uint8_t *>(expected_auth.data()), expected_auth.size()));
}

TEST_F(DaemonClientRequest, ErrorsBecomeTexts) {
  {
    FakeDaemon daemon(200, R"({"jsonrpc": "2.0", "id": "1", "error": {"code": -32601, "message": "no"}})");
    write_lockfile(daemon.port());
    json::Value r = daemon_request(*config_, "nosuch", {}, 10);
    EXPECT_EQ(r.as_string(), R"(Error: {"code": -32601, "message": "no"})");
  }
  {
    FakeDaemon daemon(401, "Unauthorized");
    write_lockfile(daemon.port());
    EXPECT_EQ(daemon_request(*config_, "version", {}, 10).as_string(), "Error: Unauthorized");
  }
}

TEST_F(DaemonClientRequest, NoDaemonWithoutLockFileOrWithAStaleOne) {
  EXPECT_THROW(daemon_request(*config_, "version", {}, 10), DaemonNotRunning);
  // A lock file older than a second naming a port nobody listens on.
  uint16_t port;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  std::ofstream(get_lockfile(*config_)) << format_lockfile({"127.0.0.1", port, 1000.0});
  EXPECT_THROW(daemon_request(*config_, "version", {}, 10), DaemonNotRunning);
}

TEST(DaemonClient, GeneratesCredentialsWhenMissing) {
  testing::TempDir dir;
  json::Object options;
  options.set("halvoren_path", dir.path().string());
  SimpleConfig config(options);
  config.set_key("rpcpassword", "");
  auto [user, password] = get_rpc_credentials(config);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(password.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(config.get("rpcpassword").as_string(), password);
  EXPECT_EQ(get_rpc_credentials(config).second, password);  // stable once stored
}

}  // namespace
}  // namespace halvoren
