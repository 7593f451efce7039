// The stack-trace dumper: every thread of this test program in the file, with names,
// the file replaced whole (never seen half-written) and owner read-only, and the
// refusals of start and stop.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/services/stack_traces.h"
#include "support/eventually.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A named thread waiting in a function of its own until told to end.
class Sleeper {
 public:
  Sleeper() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "NamedSleeper");
      sleeper_waits_here();
    });
  }
  ~Sleeper() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool named() const { return named_.load(); }

 private:
  [[gnu::noinline]] void sleeper_waits_here() {
    std::unique_lock lock(mutex_);
    named_ = true;
    // Woken early by the dumper's signal now and then: the predicate keeps it waiting.
    cv_.wait_for(lock, 120s, [this] { return done_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> named_{false};
  std::thread thread_;
};

std::string expect_refusal(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const StackTracesError &e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(StackTraces, DumpsEveryNamedThreadIntoAFileReplacedWhole) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / "stacktraces.html";
  Sleeper sleeper;
  ASSERT_TRUE(testing::eventually([&] { return sleeper.named(); }, 10s));

  StackTraces dumper;
  dumper.start({file, 100ms, true});

  // A reader that keeps opening the file while dumps are written sees only whole files.
  std::atomic<bool> stop_reading{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop_reading && std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::slurp(file);
      if (!text.empty()) {
        ++reads;
        if (text.rfind("<!--\n# ", 0) != 0 || !text.ends_with("</html>\n")) ++torn;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto dump_has = [&](const std::string &needle) { return testing::slurp(file).find(needle) != std::string::npos; };
  const bool complete = testing::eventually(
      [&] { return dump_has("(StackTracesThread)") && dump_has("(NamedSleeper)") && dump_has("sleeper_waits_here"); },
      60s);
  // A few more dumps replace the file while the reader watches.
  std::this_thread::sleep_for(400ms);
  stop_reading = true;
  reader.join();
  dumper.stop(5s);

  EXPECT_TRUE(complete) << testing::slurp(file);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_EQ(testing::file_mode(file) & 0777, 0400u);
  const std::string html = testing::slurp(file);
  EXPECT_NE(html.find("# ThreadID: " + std::to_string(::getpid()) + " ("), std::string::npos);  // the main thread
  EXPECT_NE(html.find("<span style=\""), std::string::npos);
}

TEST(StackTraces, PlainDumpFormat) {
  StackTraces dumper;
  const std::string text = dumper.dump_text();
  // "# 2026-01-31 12:34:56" first.
  ASSERT_GE(text.size(), 22u);
  EXPECT_EQ(text.substr(0, 2), "# ");
  EXPECT_EQ(text[6], '-');
  EXPECT_EQ(text[21], '\n');
  const std::string me = "\n# ThreadID: " + std::to_string(static_cast<pid_t>(syscall(SYS_gettid)));
  const size_t at = text.find(me);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t next = text.find("\n# ThreadID:", at + 1);
  const std::string mine = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
  EXPECT_NE(mine.find("File: \""), std::string::npos);
  EXPECT_NE(mine.find("stack_traces_test.cpp\", line "), std::string::npos) << mine;
  EXPECT_NE(mine.find(", in "), std::string::npos);
  // Outermost first: main comes before this test's body.
  EXPECT_LT(mine.find(", in main\n"), mine.find("PlainDumpFormat")) << mine;

  // Text that would end the comment early is defused.
  const std::string html = StackTraces::to_html("# x\n  a --> b\n");
  EXPECT_EQ(html.find("-->"), html.find("-->\n<!DOCTYPE"));
}

TEST(StackTraces, Refusals) {
  testing::TempDir tmp;
  StackTraces first;
  StackTraces second;
  EXPECT_EQ(expect_refusal([&] { first.stop(); }), "Not tracing, cannot stop.");
  first.start({tmp.path() / "a.html", 10s, true});
  EXPECT_EQ(expect_refusal([&] { first.start({tmp.path() / "a.html", 10s, true}); }), "Already tracing.");
  EXPECT_EQ(expect_refusal([&] { second.start({tmp.path() / "b.html", 10s, true}); }), "Thread already exists!");
  first.stop(5s);
  EXPECT_FALSE(first.running());
  EXPECT_EQ(expect_refusal([&] { first.stop(); }), "Not tracing, cannot stop.");
  // Once the first one ended, another may run.
  EXPECT_EQ(expect_refusal([&] { second.start({tmp.path() / "b.html", 10s, false}); }), "(accepted)");
  second.stop(5s);
}

}  // namespace
}  // namespace halvoren
