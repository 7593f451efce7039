// The daemon's lock file: who holds it decides whether a daemon runs, not what it says.
#include <gtest/gtest.h>

#include <fstream>

#include "core/shell/daemon_lock.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

TEST(DaemonLock, OneHolderAtATimeAndAStaleFileIsTakenOver) {
  testing::TempDir dir;
  const auto path = dir.path() / "daemon";
  {
    std::ofstream(path) << "(('127.0.0.1', 1), 1.0)";  // left by a daemon that died
  }
  std::optional<DaemonLock> first = DaemonLock::acquire(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::slurp(path), "");  // a starting daemon: no address yet
  EXPECT_TRUE(daemon_lock_held(path));
  EXPECT_FALSE(DaemonLock::acquire(path));  // even while the file is still empty

  first->write_address({"127.0.0.1", 8123, 1700000000.5});
  const std::optional<LockFileInfo> info = parse_lockfile(testing::slurp(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 8123);
  EXPECT_EQ(testing::slurp(path), "(('127.0.0.1', 8123), 1700000000.500000)");

  first.reset();  // the daemon died without cleaning up: the file stays, unheld
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(daemon_lock_held(path));
  std::optional<DaemonLock> second = DaemonLock::acquire(path);
  ASSERT_TRUE(second);
  second->remove();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(daemon_lock_held(path));
}

}  // namespace
}  // namespace halvoren
