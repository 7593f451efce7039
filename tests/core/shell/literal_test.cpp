#include "core/shell/literal.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(Literal, ReadsLiteralsOnly) {
  struct Case {
    const char *text;
    const char *json;  // expected value as JSON, or nullptr when refused
  } cases[] = {
      {"7777", "7777"},
      {"-5", "-5"},
      {"0.50", "0.50"},
      {".5", "0.5"},
      {"'abc'", "\"abc\""},
      {"\"it's\"", "\"it's\""},
      {"True", "true"},
      {"False", "false"},
      {"None", "null"},
      {"[1, 'a', (2, 3)]", "[1, \"a\", [2, 3]]"},
      {"{'a': 1, 'b': [True]}", "{\"a\": 1, \"b\": [true]}"},
      {"[1, 2,]", "[1, 2]"},
      {"hello world", nullptr},
      {"__import__('os')", nullptr},
      {"1 + 2", nullptr},
      {"[1, 2", nullptr},
      {"'unterminated", nullptr},
      {"007", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    auto v = parse_literal(c.text);
    if (!c.json) {
      EXPECT_FALSE(v.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json::dump(*v), c.json) << c.text;
  }
  std::string deep(500, '[');
  EXPECT_FALSE(parse_literal(deep + std::string(500, ']')).has_value());
}

}  // namespace
}  // namespace halvoren
