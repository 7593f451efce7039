#include "core/foundations/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::slurp;

size_t entries(const fs::path &dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs the test body with a permissive umask, so that modes come from the code alone.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override {
    ::umask(old_umask_);
    test_hooks::set_before_rename_hook(nullptr);
  }
  testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFile, NewAndReplacedFilesAreOwnerOnlyAndLeaveNoTemporary) {
  const fs::path file = dir_.path() / "config";
  write_file_atomically(file, "first");
  EXPECT_EQ(slurp(file), "first");
  EXPECT_EQ(file_mode(file), 0600u);

  // An existing file readable by others is replaced by an owner-only one.
  ::chmod(file.c_str(), 0644);
  std::string big(1 << 20, 'x');
  big[12345] = '\0';
  write_file_atomically(file, big);
  EXPECT_EQ(slurp(file), big);
  EXPECT_EQ(file_mode(file), 0600u);

  // The mode asked for is exact, whatever the umask.
  ::umask(077);
  write_file_atomically(dir_.path() / "shared", "s", 0640);
  EXPECT_EQ(file_mode(dir_.path() / "shared"), 0640u);
  EXPECT_EQ(entries(dir_.path()), 2u);
}

TEST_F(AtomicFile, TemporaryIsOwnerOnlyAndCompleteBeforeRename) {
  const fs::path file = dir_.path() / "wallet";
  fs::path seen;
  test_hooks::set_before_rename_hook([&](const fs::path &tmp) {
    seen = tmp;
    EXPECT_EQ(tmp.parent_path(), dir_.path());  // same file system: the rename is atomic
    EXPECT_EQ(file_mode(tmp), 0600u);
    EXPECT_EQ(slurp(tmp), "secret seed");
    EXPECT_FALSE(fs::exists(file));
  });
  write_file_atomically(file, "secret seed");
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(slurp(file), "secret seed");
}

TEST_F(AtomicFile, FailureBeforeRenameKeepsOldFileAndRemovesTemporary) {
  const fs::path file = dir_.path() / "config";
  write_file_atomically(file, "old content");
  test_hooks::set_before_rename_hook([](const fs::path &) { throw std::system_error(EIO, std::generic_category(), "disk gone"); });
  EXPECT_THROW(write_file_atomically(file, "new content"), std::system_error);
  EXPECT_EQ(slurp(file), "old content");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(entries(dir_.path()), 1u);
}

TEST_F(AtomicFile, SymbolicLinkIsKept) {
  fs::create_directory(dir_.path() / "dotfiles");
  const fs::path target = dir_.path() / "dotfiles" / "config";
  write_file_atomically(target, "old");
  fs::create_symlink(target, dir_.path() / "config");
  write_file_atomically(dir_.path() / "config", "new");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "config"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(entries(dir_.path() / "dotfiles"), 1u);
}

TEST_F(AtomicFile, MissingDirectoryFails) {
  EXPECT_THROW(write_file_atomically(dir_.path() / "nope" / "config", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir_.path() / "nope"));
}

TEST_F(AtomicFile, ReadFileEnforcesTheLimit) {
  const fs::path file = dir_.path() / "data";
  write_file_atomically(file, std::string("a\0b", 3));
  EXPECT_EQ(read_file(file, 3), std::string("a\0b", 3));
  try {
    read_file(file, 2);
    FAIL() << "no error";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
  write_file_atomically(file, "");
  EXPECT_EQ(read_file(file, 0), "");
  try {
    read_file(dir_.path() / "missing", 10);
    FAIL() << "no error";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THROW(read_file(dir_.path(), 10), std::system_error);
}

TEST_F(AtomicFile, ReadFileWithoutAKnownSizeStillStopsAtTheLimit) {
  // Files under /proc report size 0: the limit must hold while reading.
  const std::string status = read_file("/proc/self/status", 1 << 20);
  EXPECT_NE(status.find("Name:"), std::string::npos);
  try {
    read_file("/proc/self/status", 16);
    FAIL() << "no error";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }
}

}  // namespace
}  // namespace halvoren
