#include "core/foundations/literal.h"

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

TEST(Literal, StrictReaderRefusesKeysJsonCannotName) {
  for (const char *text : {"{(1, 2): 'a'}", "{True: 1}", "{None: 1}", "{'a': {[1]: 2}}"})
    EXPECT_FALSE(parse_literal(text).has_value()) << text;
}

TEST(Literal, LenientReaderLeavesOutEntriesWithUnnamedKeys) {
  struct Case {
    const char *text;
    const char *json;     // expected value as JSON
    const char *skipped;  // written keys left out, joined by "|"
  } cases[] = {
      {"{'a': 1, 7: 'x', -2: 3}", R"({"a": 1, "7": "x", "-2": 3})", ""},
      {"{True: 1, False: 2, None: 3}", R"({"true": 1, "false": 2, "null": 3})", ""},
      {"{('a', 1): 'x', 'b': 2}", R"({"b": 2})", "('a', 1)"},
      {"{'labels': {'k': 'v', (1,): 'w'}, 'c': (1, 2)}", R"({"c": [1, 2]})", "labels"},
      {"{'deep': [{'ok': 1}, {'x': {(2, 3): 0}}], 'e': {}}", R"({"e": {}})", "deep"},
      {"{[1]: 1, (2,): 2}", "{}", "[1]|(2,)"},
      {"[1, {'a': 2}]", R"([1, {"a": 2}])", ""},
  };
  for (const auto &c : cases) {
    auto v = parse_literal_lenient(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(json::dump(v->value), c.json) << c.text;
    std::string skipped;
    for (const auto &k : v->skipped) skipped += (skipped.empty() ? "" : "|") + k;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
  for (const char *text : {"{'a': 1", "{'a' 1}", "{__import__('os'): 1}", ""})
    EXPECT_FALSE(parse_literal_lenient(text).has_value()) << text;
}

}  // namespace
}  // namespace halvoren
