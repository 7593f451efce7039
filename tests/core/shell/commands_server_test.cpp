// The daemon's JSON-RPC server, spoken to by curl as any other program would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/shell/commands.h"
#include "core/shell/commands_server.h"
#include "core/shell/event_loop.h"
#include "support/program_runner.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

asio::awaitable<json::Value> answer_true(json::Value) { co_return json::Value(true); }
asio::awaitable<json::Value> echo(json::Value params) { co_return params; }
asio::awaitable<json::Value> fail(json::Value) {
  throw CommandError("it failed");
  co_return json::Value();
}

class CommandsServerWithCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.start();
    server_ = std::make_unique<CommandsServer>(loop_.context().get_executor(), CommandsServerOptions{},
                                               [this]() {
                                                 std::lock_guard guard(mutex_);
                                                 return credentials_;
                                               });
    server_->register_method("ping", answer_true);
    server_->register_method("echo", echo);
    server_->register_method("fail", fail);
    port_ = server_->listen().port();
    asio::co_spawn(loop_.context(), server_->run(), asio::detached);
  }
  void TearDown() override {
    std::promise<void> stopped;
    loop_.post([&]() {
      server_->stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
    loop_.stop();
  }

  // curl with `args`, the body on standard input when given.
  Reply curl(std::vector<std::string> args, std::optional<std::string> body = std::nullopt, std::string path = "/") {
    std::vector<std::string> all{"-sS", "-i", "--max-time", "30"};
    if (body) all.insert(all.end(), {"--data-binary", "@-", "-H", "Content-Type: application/json"});
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    testing::RunOptions options;
    options.stdin_text = body;
    const testing::RunResult run = testing::run_executable("/usr/bin/curl", all, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    Reply reply;
    const size_t split = run.out.find("\r\n\r\n");
    reply.headers = run.out.substr(0, split);
    reply.body = split == std::string::npos ? "" : run.out.substr(split + 4);
    if (reply.headers.size() > 12) reply.status = std::stoi(reply.headers.substr(9, 3));
    return reply;
  }
  Reply call(const std::string &body, const std::string &user = "user", const std::string &password = "secret") {
    return curl({"-u", user + ":" + password}, body);
  }

  EventLoop loop_;
  std::mutex mutex_;
  std::pair<std::string, std::string> credentials_{"user", "secret"};
  std::unique_ptr<CommandsServer> server_;
  uint16_t port_ = 0;
};

TEST_F(CommandsServerWithCurl, RunsMethodsAndReportsTheirFailures) {
  Reply r = call(R"({"jsonrpc":"2.0","id":"1","method":"ping"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"1","jsonrpc":"2.0","result":true})");
  // Numbers keep their exact spelling both ways.
  r = call(R"({"jsonrpc":"2.0","id":7,"method":"echo","params":[1.10,"abc"]})");
  EXPECT_EQ(r.body, R"({"id":7,"jsonrpc":"2.0","result":[1.10,"abc"]})");
  r = call(R"({"jsonrpc":"2.0","id":"2","method":"fail","params":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"2","jsonrpc":"2.0","error":{"code":1,"message":"it failed"}})");

  const std::pair<const char *, const char *> invalid[] = {
      {"unknown method", R"({"jsonrpc":"2.0","id":"3","method":"nosuch"})"},
      {"not JSON", "{"},
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})"},
      {"params neither list nor object", R"({"jsonrpc":"2.0","id":"4","method":"ping","params":5})"},
      {"not an object", "[1,2]"},
  };
  for (const auto &[name, body] : invalid) {
    r = call(body);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(r.body, "Invalid Request") << name;
  }
}

TEST_F(CommandsServerWithCurl, RefusesClientsWithoutTheCredentials) {
  Reply r = curl({}, R"({"id":"1","method":"ping"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=Zuno-Halvoren"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, "Unauthorized");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer abc"}, "{}").status, 401);

  const std::vector<std::vector<std::string>> wrong = {
      {"-u", "someone:secret"},             // another user, the right password
      {"-u", "user:wrong"},                 // the right user, another password
      {"-H", "Authorization: Basic !!!!"},  // not Base64
      {"-H", "Authorization: Basic dXNlcnNlY3JldA=="},  // "usersecret": no colon
      {"-H", "Authorization: Basic //46c2VjcmV0"},      // invalid UTF-8 before ":secret"
  };
  for (const auto &args : wrong) {
    const auto started = std::chrono::steady_clock::now();
    r = curl(args, R"({"id":"1","method":"ping"})");
    EXPECT_EQ(r.status, 403) << args.back();
    EXPECT_EQ(r.body, "Forbidden");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  }

  // New credentials apply to the next request.
  {
    std::lock_guard guard(mutex_);
    credentials_.second = "changed";
  }
  EXPECT_EQ(call(R"({"id":"1","method":"ping"})").status, 403);
  EXPECT_EQ(call(R"({"id":"1","method":"ping"})", "user", "changed").status, 200);
}

TEST_F(CommandsServerWithCurl, OnlyPostsOnTheRootWithinTheSizeLimits) {
  EXPECT_EQ(curl({"-u", "user:secret"}).status, 405);  // a GET
  EXPECT_EQ(curl({"-u", "user:secret"}, "{}", "/other").status, 404);
  const Reply big = call(std::string(17 * 1024 * 1024, ' '));
  EXPECT_EQ(big.status, 413);
  const Reply long_header = curl({"-u", "user:secret", "-H", "X-Filler: " + std::string(20000, 'a')}, "{}");
  EXPECT_EQ(long_header.status, 431);
  // The server goes on serving.
  EXPECT_EQ(call(R"({"id":"1","method":"ping"})").status, 200);
}

}  // namespace
}  // namespace halvoren
