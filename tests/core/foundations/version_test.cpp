#include "core/foundations/version.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(Version, ReleaseAndTuples) {
  EXPECT_TRUE(is_release("4.0.9.4"));
  EXPECT_FALSE(is_release("4.1.0rc1"));
  EXPECT_EQ(versiontuple("1.4.2"), (std::vector<long>{1, 4, 2}));
  EXPECT_EQ(versiontuple("4.1.0rc1"), (std::vector<long>{4, 1, 0}));
  EXPECT_THROW(versiontuple("1..2"), std::invalid_argument);
  EXPECT_EQ(seed_prefix("standard"), "01");
  EXPECT_THROW(seed_prefix("segwit"), std::invalid_argument);
}

}  // namespace
}  // namespace halvoren
