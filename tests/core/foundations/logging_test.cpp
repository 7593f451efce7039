#include "core/foundations/logging.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

// The logging state is process-wide: each test sets what it relies on.
TEST(Logging, ConsoleLinesAndShortcutFilters) {
  logging_detail::apply_verbosity("*", "");
  Logger network = get_logger("halvoren_zuno.network.Network", 'n');
  Logger wallet = get_logger("wallet.Abstract_Wallet", 'w');
  Logger plain = get_logger("simple_config");
  EXPECT_EQ(network.name(), "network");

  ::testing::internal::CaptureStderr();
  network.info("connected");
  plain.debug("plain");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "I/n | network | connected\nD | simple_config | plain\n");

  // Allow list: only the letters named; errors always pass.
  logging_detail::apply_verbosity("*", "n");
  ::testing::internal::CaptureStderr();
  network.info("a");
  wallet.info("b");
  plain.info("c");
  wallet.error("d");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I/n | network | a\nE/w | wallet.Abstract_Wallet | d\n");

  // Block list: the letters named are dropped, records without a letter pass.
  logging_detail::apply_verbosity("*", "^n");
  ::testing::internal::CaptureStderr();
  network.info("a");
  wallet.info("b");
  plain.info("c");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "I/w | wallet.Abstract_Wallet | b\nI | simple_config | c\n");
}

TEST(Logging, LevelFilters) {
  logging_detail::apply_verbosity("INFO,network=debug", "");
  Logger network = get_logger("network", 'n');
  Logger other = get_logger("interface");
  ::testing::internal::CaptureStderr();
  network.debug("kept");
  other.debug("dropped");
  other.info("kept too");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "D/n | network | kept\nI | interface | kept too\n");

  EXPECT_THROW(logging_detail::apply_verbosity("a=b=c", ""), std::invalid_argument);
  EXPECT_THROW(logging_detail::apply_verbosity("LOUD", ""), std::invalid_argument);
  logging_detail::apply_verbosity("*", "");
  get_logger("").set_level(LogLevel::Debug);
}

}  // namespace
}  // namespace halvoren

#include "core/shell/profiler.h"

namespace halvoren {
namespace {

TEST(Logging, ProfilerTimes) {
  EXPECT_EQ(format_elapsed(1234.5), "1,234.5000");
  EXPECT_EQ(format_elapsed(0.00012), "0.0001");
  EXPECT_EQ(format_elapsed(1234567.0), "1,234,567.0000");
  EXPECT_EQ(format_elapsed(123.0), "123.0000");
}

}  // namespace
}  // namespace halvoren
