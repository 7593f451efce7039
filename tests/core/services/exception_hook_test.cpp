// The crash reporter: installed only when the user opted in; exceptions that nothing
// handled (on a worker thread, escaping a coroutine on the event loop) are posted to a
// loopback report server with their throw site and without secrets; stored owner-only
// when they cannot be sent; one report at a time.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/json.h"
#include "core/foundations/throw_trace.h"
#include "core/foundations/unhandled_exception.h"
#include "core/services/exception_hook.h"
#include "core/shell/daemon_thread.h"
#include "core/shell/event_loop.h"
#include "core/shell/simple_config.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/http_test_server.h"
#include "support/program_runner.h"
#include "support/test_files.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// An invented WIF-shaped string and seed words planted in every failure, to check that no report
// carries them.
const std::string kWif = "L1CrashHookPlantedWifKey9x8x7x6x5x4x3x2x1xAxBxCxDxEx";
const std::string kSeed = "abandon ability able about above absent absorb abstract absurd abuse access accident";

std::string planted_text() { return "signing failed with " + kWif + " from seed " + kSeed; }

// noinline keeps this frame, so the report can name it as the throw site.
[[gnu::noinline]] void job_that_fails_on_a_worker() { throw std::runtime_error(planted_text()); }

struct FailingJob : ThreadJob {
  void run() override { job_that_fails_on_a_worker(); }
};

boost::asio::awaitable<void> coroutine_that_fails_on_the_loop() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The throw happens only after the loop resumes the coroutine, so it escapes from a step the
  // loop runs, not from the spawn itself.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);  // really suspended once
  throw std::logic_error(planted_text());
}

// Every posted report, as JSON.
std::vector<json::Object> posted(const HttpTestServer &server) {
  // Keeps only POST requests to /crash, each body parsed as a JSON object, in the order the server
  // got them.
  std::vector<json::Object> out;
  for (const HttpTestRequest &r : server.requests())
    if (r.target == "/crash" && r.method == "POST") out.push_back(json::parse(r.body).as_object());
  return out;
}

// True when any frame string of the report's stack contains the name.
bool stack_mentions(const json::Object &report, const std::string &name) {
  for (const auto &frame : report.at("stack").as_array())
    if (frame.as_string().find(name) != std::string::npos) return true;
  return false;
}

void expect_no_secret(const std::string &text) {
  EXPECT_EQ(text.find(kWif), std::string::npos);
  // One seed word is enough: no word of a scrubbed seed may remain.
  EXPECT_EQ(text.find("absorb"), std::string::npos);
}

class ExceptionHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/crash", HttpTestReply{200, "text/plain", "Thanks, report #1"});
  }
  // maybe_setup installs a global hook, so it is removed after every test.
  void TearDown() override { Exception_Hook::uninstall(); }

  std::unique_ptr<SimpleConfig> config(bool opted_in, const std::string &url) {
    json::Object options;
    options.set("halvoren_path", tmp_.path().string());
    options.set("show_crash_reporter", opted_in);
    options.set("crash_report_url", url);
    return std::make_unique<SimpleConfig>(std::move(options));
  }

  testing::TempDir tmp_;
  HttpTestServer server_;
};

TEST_F(ExceptionHookTest, NothingIsInstalledWithoutTheUsersConsent) {
  auto cfg = config(false, server_.url(""));
  // Without the opt-in, nothing is installed and throw tracing stays off; an unhandled failure is
  // then not sent anywhere.
  Exception_Hook::maybe_setup(*cfg, "standard");
  EXPECT_EQ(Exception_Hook::instance(), nullptr);
  EXPECT_FALSE(unhandled_exception_handler_installed());
  EXPECT_FALSE(throw_tracing());
  report_unhandled_exception(std::make_exception_ptr(std::runtime_error("only logged")), "job failed");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ExceptionHookTest, WorkerAndEventLoopFailuresArePostedWithTheirThrowSite) {
  auto cfg = config(true, server_.url(""));
  Exception_Hook::maybe_setup(*cfg, "standard");
  // A second setup adds its wallet type to the same hook rather than installing another one.
  Exception_Hook::maybe_setup(*cfg, "imported");
  auto hook = Exception_Hook::instance();
  ASSERT_NE(hook, nullptr);
  EXPECT_TRUE(unhandled_exception_handler_installed());
  EXPECT_EQ(hook->wallet_types(), (std::set<std::string>{"imported", "standard"}));

  // A job failing on a worker thread: the thread goes on, the failure is reported.
  std::thread worker([] {
    // The failing job runs in a DaemonThread; joining the worker shows run_jobs returned instead
    // of ending the process.
    DaemonThread thread;
    thread.add_jobs({std::make_shared<FailingJob>()});
    thread.run_jobs();
  });
  worker.join();
  ASSERT_TRUE(testing::eventually([&] { return posted(server_).size() == 1; }, 60s));
  // Waiting until the hook is idle matters: OneReportAtATime shows a failure arriving while a
  // report is being sent is not reported, so the next failure must wait.
  ASSERT_TRUE(hook->wait_idle(30s));

  // An exception escaping a coroutine on the event loop's thread.
  EventLoop loop;
  loop.start();
  // The completion handler rethrows, so the exception leaves a handler on the loop's thread and
  // must reach the hook from there.
  boost::asio::co_spawn(loop.context(), coroutine_that_fails_on_the_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ASSERT_TRUE(testing::eventually([&] { return posted(server_).size() == 2; }, 60s));
  ASSERT_TRUE(hook->wait_idle(30s));
  // The loop survived it.
  std::promise<int> alive;
  // A job posted afterwards still runs, which shows the loop's thread kept going.
  loop.post([&] { alive.set_value(1); });
  EXPECT_EQ(alive.get_future().get(), 1);
  loop.stop();

  const std::vector<json::Object> reports = posted(server_);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"job_that_fails_on_a_worker", "std::runtime_error"}, {"coroutine_that_fails_on_the_loop", "std::logic_error"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const json::Object &r = reports[i];
    SCOPED_TRACE(expected[i].first);
    EXPECT_TRUE(stack_mentions(r, expected[i].first));
    EXPECT_NE(r.at("id").as_object().at("name").as_string().find(expected[i].first), std::string::npos);
    EXPECT_EQ(r.at("id").as_object().at("type").as_string(), expected[i].second);
    EXPECT_EQ(r.at("wallet_type").as_string(), "imported,standard");
    EXPECT_NE(r.at("exc_string").as_string().find("signing failed with <redacted>"), std::string::npos);
    for (const char *key : {"app_version", "os", "locale", "description", "cpp_version"}) EXPECT_TRUE(r.contains(key));
    expect_no_secret(json::dump(r));
  }
  // Every request's content-type contains application/json; a request without the header fails the
  // check through npos.
  for (const HttpTestRequest &req : server_.requests())
    EXPECT_NE(req.headers.count("content-type") ? req.headers.at("content-type").find("application/json")
                                                : std::string::npos,
              std::string::npos);
}

TEST_F(ExceptionHookTest, UndeliverableReportsAreStoredOwnerOnly) {
  const uint16_t closed_port = testing::free_loopback_port();
  // Two URLs: a loopback port with no listener, and the constant kSharedCrashReportServer; the
  // test expects a stored file for each.
  for (const std::string &url : {"http://127.0.0.1:" + std::to_string(closed_port), std::string(kSharedCrashReportServer)}) {
    SCOPED_TRACE(url);
    testing::TempDir dir;
    Exception_Hook::Options options;
    options.report_url = url;
    options.data_dir = dir.path();
    options.timeout = 5s;
    Exception_Hook hook(options);
    hook.handle(std::make_exception_ptr(std::runtime_error(planted_text())), "unhandled exception");
    // Once idle, the failed send is over and its report stored.
    ASSERT_TRUE(hook.wait_idle(30s));
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(hook.reports_dir())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    // The directory is owner-only (0700) and the stored report owner-only (0600).
    EXPECT_EQ(testing::file_mode(hook.reports_dir()) & 0777, 0700u);
    EXPECT_EQ(testing::file_mode(files[0]) & 0777, 0600u);
    const std::string stored = testing::slurp(files[0]);
    const json::Object doc = json::parse(stored).as_object();
    EXPECT_EQ(doc.at("id").as_object().at("type").as_string(), "std::runtime_error");
    // The stored report is scrubbed like a sent one.
    expect_no_secret(stored);
  }
}

TEST_F(ExceptionHookTest, OneReportAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The handler holds the first report in flight until the test releases it, at most 30s.
  server_.route("/crash", [&](const HttpTestRequest &) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 30s, [&] { return release; });
    return HttpTestReply{200, "text/plain", "ok"};
  });
  Exception_Hook::Options options;
  options.report_url = server_.url("");
  options.data_dir = tmp_.path();
  Exception_Hook hook(options);
  hook.handle(std::make_exception_ptr(std::runtime_error("first")), "job failed");
  ASSERT_TRUE(testing::eventually([&] { return server_.requests().size() == 1; }, 30s));
  // Handled while the first report is still being sent.
  hook.handle(std::make_exception_ptr(std::runtime_error("second, while the first is sent")), "job failed");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(hook.wait_idle(30s));
  EXPECT_EQ(server_.requests().size(), 1u);
  // After the release only one request arrived and no report directory exists, so the second
  // failure was neither sent nor stored.
  EXPECT_FALSE(fs::exists(hook.reports_dir()));  // the first one was delivered
  // Afterwards reports go out again.
  hook.handle(std::make_exception_ptr(std::runtime_error("third")), "job failed");
  ASSERT_TRUE(hook.wait_idle(30s));
  // Once the hook is idle, a new failure is sent again.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace halvoren
