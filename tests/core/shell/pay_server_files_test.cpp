// Which files the pay server hands out: only regular files inside its folder.
#include <gtest/gtest.h>

#include <fstream>

#include "core/shell/pay_server.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

TEST(PayServerFiles, OnlyRegularFilesInsideTheFolder) {
  testing::TempDir dir;
  const fs::path web = dir.path() / "www";
  fs::create_directories(web / "css");
  std::ofstream(web / "pay") << "<html></html>";
  std::ofstream(web / "css" / "style.css") << "body {}";
  std::ofstream(dir.path() / "secret") << "not for the web";
  fs::create_symlink(dir.path() / "secret", web / "link_out");
  fs::create_symlink(web / "pay", web / "link_in");

  EXPECT_EQ(static_file_for(web, "pay"), fs::canonical(web / "pay"));
  EXPECT_EQ(static_file_for(web, "css/style.css"), fs::canonical(web / "css" / "style.css"));
  EXPECT_EQ(static_file_for(web, "link_in"), fs::canonical(web / "pay"));
  for (const char *refused : {"", "../secret", "css/../../secret", "/etc/passwd", "link_out", "css", "nosuch",
                              "%2e%2e/secret", "css\\..\\..\\secret", "./pay"})
    EXPECT_EQ(static_file_for(web, refused), std::nullopt) << refused;
}

}  // namespace
}  // namespace halvoren
