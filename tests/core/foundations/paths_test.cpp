#include "core/foundations/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/foundations/errors.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::slurp;
using testing::put;
using testing::ScopedEnv;

class ShellPaths : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  testing::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(ShellPaths, UserDirPrefersTheEnvironmentVariable) {
  {
    ScopedEnv home("HOME", "/home/alice");
    ScopedEnv dir("ZUNO_HALVORENDIR", "/data/zuno");
    EXPECT_EQ(user_dir(), fs::path("/data/zuno"));
  }
  {
    ScopedEnv home("HOME", "/home/alice");
    ScopedEnv dir("ZUNO_HALVORENDIR", std::nullopt);
    EXPECT_EQ(user_dir(), fs::path("/home/alice/.halvoren-zuno"));
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv dir("ZUNO_HALVORENDIR", std::nullopt);
    EXPECT_TRUE(user_dir().empty());
  }
}

TEST_F(ShellPaths, MakeDirIsOwnerOnlyAndRefusesDanglingLinks) {
  const fs::path d = dir_.path() / "data";
  make_dir(d);
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(file_mode(d), 0700u);

  // An existing directory is left as it is.
  ::chmod(d.c_str(), 0750);
  make_dir(d, false);
  EXPECT_EQ(file_mode(d), 0750u);

  const fs::path dangling = dir_.path() / "dangling";
  fs::create_symlink(dir_.path() / "elsewhere", dangling);
  try {
    make_dir(dangling, false);
    FAIL() << "dangling link followed";
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "Dangling link: " + dangling.string());
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));

  // A link to an existing directory is fine.
  fs::create_symlink(d, dir_.path() / "good");
  EXPECT_NO_THROW(make_dir(dir_.path() / "good", false));
}

TEST_F(ShellPaths, StandardizePath) {
  ScopedEnv home("HOME", dir_.path().string());
  fs::create_directory(dir_.path() / "real");
  fs::create_symlink(dir_.path() / "real", dir_.path() / "link");
  const fs::path real = fs::canonical(dir_.path() / "real");
  EXPECT_EQ(standardize_path("~/link/w"), real / "w");
  EXPECT_EQ(standardize_path(dir_.path() / "link" / ".." / "link" / "w"), real / "w");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path() / "link");
  EXPECT_EQ(standardize_path("w"), real / "w");
  fs::current_path(cwd);
}

TEST_F(ShellPaths, DatadirAvailability) {
  const fs::path datadir = dir_.path() / "datadir";
  const fs::path file = datadir / "wallets" / "w";
  try {
    assert_datadir_available(datadir);
    FAIL();
  } catch (const FileNotFoundError &e) {
    EXPECT_EQ(std::string(e.what()),
              "Zuno Halvoren datadir does not exist. Was it deleted while running?\nShould be at " + datadir.string());
  }
  try {
    assert_file_in_datadir_available(file, datadir);
    FAIL();
  } catch (const FileNotFoundError &e) {
    EXPECT_NE(std::string(e.what()).find("Was it deleted while running?"), std::string::npos);
  }
  fs::create_directories(file.parent_path());
  try {
    assert_file_in_datadir_available(file, datadir);
    FAIL();
  } catch (const FileNotFoundError &e) {
    EXPECT_EQ(std::string(e.what()), "Cannot find file but datadir is there.\nShould be at " + file.string());
  }
  put(file, "");
  EXPECT_NO_THROW(assert_file_in_datadir_available(file, datadir));
}

TEST_F(ShellPaths, NewWalletNameTakesTheFirstGap) {
  EXPECT_EQ(get_new_wallet_name(dir_.path()), "wallet_1");
  put(dir_.path() / "wallet_1", "");
  put(dir_.path() / "wallet_3", "");
  EXPECT_EQ(get_new_wallet_name(dir_.path()), "wallet_2");
  // A dangling link still holds its name.
  fs::create_symlink(dir_.path() / "gone", dir_.path() / "wallet_2");
  EXPECT_EQ(get_new_wallet_name(dir_.path()), "wallet_4");
}

TEST_F(ShellPaths, JsonFiles) {
  const fs::path file = dir_.path() / "contacts.json";
  write_json_file(file, json::parse(R"({"b": [1, 2], "a": {"y": 1.10, "x": "z"}})"));
  EXPECT_EQ(slurp(file),
            "{\n    \"a\": {\n        \"x\": \"z\",\n        \"y\": 1.10\n    },\n    \"b\": [\n        1,\n        2\n    ]\n}");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(read_json_file(file), json::parse(R"({"a": {"x": "z", "y": 1.10}, "b": [1, 2]})"));

  put(file, "{not json");
  try {
    read_json_file(file);
    FAIL();
  } catch (const FileImportFailed &e) {
    EXPECT_EQ(std::string(e.what()), "Invalid JSON code.");
  }
  try {
    read_json_file(dir_.path() / "missing.json");
    FAIL();
  } catch (const FileImportFailed &e) {
    EXPECT_NE(std::string(e.what()), "Invalid JSON code.");
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_THROW(write_json_file(dir_.path() / "missing" / "x.json", json::Object{}), FileExportFailed);
}

}  // namespace
}  // namespace halvoren
