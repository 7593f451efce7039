// Throw-site stacks: recorded by the wrapped __cxa_throw (in this very test program,
// sanitizers included), for throws of our code and of the C++ library, across threads
// and rethrows, and only while recording is on.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/foundations/throw_trace.h"

namespace halvoren {
namespace {

class ThrowTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    was_on_ = throw_tracing();
    set_throw_tracing(true);
  }
  void TearDown() override { set_throw_tracing(was_on_); }

 private:
  bool was_on_ = false;
};

[[gnu::noinline]] void throw_from_named_function(int code) {
  throw std::runtime_error("named failure " + std::to_string(code));
}

[[gnu::noinline]] int read_past_the_end(const std::vector<int> &v) { return v.at(v.size() + 3); }

std::exception_ptr caught(const std::function<void()> &fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

bool mentions(const std::vector<ResolvedFrame> &frames, const std::string &name) {
  for (const auto &f : frames)
    if (f.function.find(name) != std::string::npos) return true;
  return false;
}

TEST_F(ThrowTraceTest, TheInnermostFrameIsTheThrowingFunction) {
  const std::exception_ptr e = caught([] { throw_from_named_function(7); });
  const std::vector<ResolvedFrame> frames = resolve_frames(throw_stack(e));
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().function.find("throw_from_named_function"), std::string::npos) << frames.front().function;
  EXPECT_NE(frames.front().file.find("throw_trace_test.cpp"), std::string::npos) << frames.front().file;
  EXPECT_GT(frames.front().line, 0);
  EXPECT_NE(frames.front().source.find("throw std::runtime_error"), std::string::npos) << frames.front().source;
  EXPECT_TRUE(mentions(frames, "TheInnermostFrameIsTheThrowingFunction"));
  EXPECT_EQ(exception_type_name(e), "std::runtime_error");
}

TEST_F(ThrowTraceTest, ThrowsInsideTheCxxLibraryAreRecordedToo) {
  const std::vector<int> v{1, 2, 3};
  const std::exception_ptr e = caught([&] { read_past_the_end(v); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(mentions(resolve_frames(throw_stack(e)), "read_past_the_end"));
  EXPECT_EQ(exception_type_name(e), "std::out_of_range");
}

TEST_F(ThrowTraceTest, TheRecordTravelsWithTheExceptionAcrossThreadsAndRethrows) {
  std::exception_ptr e;
  std::thread worker([&] { e = caught([] { throw_from_named_function(1); }); });
  worker.join();  // the thread is gone: its records are kept for a while
  const std::exception_ptr again = caught([&] { std::rethrow_exception(e); });
  EXPECT_EQ(again, e);
  const std::vector<ResolvedFrame> frames = resolve_frames(throw_stack(again));
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().function.find("throw_from_named_function"), std::string::npos);
}

TEST_F(ThrowTraceTest, NothingIsRecordedWhileOff) {
  set_throw_tracing(false);
  const std::exception_ptr e = caught([] { throw_from_named_function(2); });
  EXPECT_TRUE(throw_stack(e).empty());
  EXPECT_TRUE(throw_stack(nullptr).empty());
  EXPECT_TRUE(throw_stack(std::make_exception_ptr(std::runtime_error("made, not thrown"))).empty());
}

TEST_F(ThrowTraceTest, CurrentStackStartsAtTheCaller) {
  const std::vector<ResolvedFrame> frames = resolve_frames(current_stack());
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.front().function.find("CurrentStackStartsAtTheCaller"), std::string::npos)
      << frames.front().function;
}

}  // namespace
}  // namespace halvoren
