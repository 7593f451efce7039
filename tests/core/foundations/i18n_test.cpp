#include "core/foundations/i18n.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/program_runner.h"

namespace halvoren {
namespace {

void put_u32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

// A GNU message-object file with the given (original, translation) pairs.
std::string make_mo(const std::vector<std::pair<std::string, std::string>> &pairs) {
  uint32_t n = static_cast<uint32_t>(pairs.size());
  uint32_t orig_table = 28, trans_table = orig_table + 8 * n, strings = trans_table + 8 * n;
  std::string head, tables_o, tables_t, data;
  for (const auto &[o, t] : pairs) {
    put_u32(tables_o, static_cast<uint32_t>(o.size()));
    put_u32(tables_o, strings + static_cast<uint32_t>(data.size()));
    data += o + '\0';
  }
  for (const auto &[o, t] : pairs) {
    put_u32(tables_t, static_cast<uint32_t>(t.size()));
    put_u32(tables_t, strings + static_cast<uint32_t>(data.size()));
    data += t + '\0';
  }
  put_u32(head, 0x950412de);
  put_u32(head, 0);
  put_u32(head, n);
  put_u32(head, orig_table);
  put_u32(head, trans_table);
  put_u32(head, 0);
  put_u32(head, 0);
  return head + tables_o + tables_t + data;
}

TEST(Translation, CataloguesTranslateAndBadFilesAreIgnored) {
  testing::TempDir dir;
  auto path = dir.path() / "halvoren.mo";
  std::ofstream(path, std::ios::binary) << make_mo({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                                    {"Unknown", "Unbekannt"},
                                                    {"No Data", ""}});
  EXPECT_EQ(tr("Unknown"), "Unknown");
  ASSERT_TRUE(load_catalogue_file(path));
  EXPECT_EQ(tr("Unknown"), "Unbekannt");
  EXPECT_EQ(tr("No Data"), "No Data");  // an empty translation keeps the original
  EXPECT_EQ(tr("Never seen"), "Never seen");

  // Truncated and corrupted files translate nothing and never read out of bounds.
  std::string good = make_mo({{"a", "b"}});
  for (size_t cut : {0ul, 10ul, 27ul, good.size() - 3}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good.substr(0, cut);
    EXPECT_FALSE(load_catalogue_file(path)) << cut;
    EXPECT_EQ(tr("a"), "a");
  }
  std::string huge_count = good;
  uint32_t n = 0x10000000;
  std::memcpy(huge_count.data() + 8, &n, 4);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << huge_count;
  EXPECT_FALSE(load_catalogue_file(path));
  EXPECT_FALSE(load_catalogue_file(dir.path() / "missing.mo"));
}

}  // namespace
}  // namespace halvoren
