#include "core/foundations/json.h"

#include <gtest/gtest.h>

#include <random>

namespace halvoren::json {
namespace {

TEST(Json, KeepsNumbersExactly) {
  Value v = parse(R"({"a": 1.10, "b": 7, "big": 115792089237316195423570985008687907853269984665640564039457584007913129639935, "neg": -3, "e": 1E-8})");
  EXPECT_EQ(v.at("a").type(), Value::Type::Number);
  EXPECT_EQ(v.at("a").number_text(), "1.10");
  EXPECT_EQ(v.at("b").as_int(), 7);
  EXPECT_EQ(v.at("big").type(), Value::Type::BigInt);
  EXPECT_EQ(v.at("big").number_text(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_THROW(v.at("big").as_int(), JsonError);
  EXPECT_EQ(v.at("neg").as_int(), -3);
  EXPECT_EQ(v.at("e").number_text(), "1E-8");
  // Written back exactly as read.
  EXPECT_EQ(dump(v), R"({"a": 1.10, "b": 7, "big": 115792089237316195423570985008687907853269984665640564039457584007913129639935, "neg": -3, "e": 1E-8})");
  DumpOptions as_text;
  as_text.fractions_as_text = true;
  EXPECT_EQ(dump(v.at("a"), as_text), "\"1.10\"");
}

TEST(Json, ObjectsKeepInsertionOrderAndSortOnRequest) {
  Value v = parse(R"({"b": 1, "a": {"d": [], "c": {}}, "b": 2})");
  // A repeated key keeps its first place and takes the last value.
  EXPECT_EQ(dump(v), R"({"b": 2, "a": {"d": [], "c": {}}})");
  DumpOptions pretty;
  pretty.indent = 4;
  pretty.sort_keys = true;
  EXPECT_EQ(dump(v, pretty), "{\n    \"a\": {\n        \"c\": {},\n        \"d\": []\n    },\n    \"b\": 2\n}");
  DumpOptions compact;
  compact.compact = true;
  EXPECT_EQ(dump(parse("[1, {\"x\": null}]"), compact), "[1,{\"x\":null}]");
}

TEST(Json, ScalarDocumentsAndStrings) {
  EXPECT_EQ(parse(" 123 ").as_int(), 123);
  EXPECT_EQ(parse("\"h\\u00e9\\n\"").as_string(), "h\xc3\xa9\n");
  EXPECT_TRUE(parse("null").is_null());
  EXPECT_FALSE(parse("false").as_bool());
  EXPECT_EQ(parse("-0.5").number_text(), "-0.5");
  EXPECT_EQ(quote("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
  EXPECT_EQ(quote("h\xc3\xa9\xf0\x9f\x98\x80", true), "\"h\\u00e9\\ud83d\\ude00\"");
  EXPECT_EQ(quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

TEST(Json, RefusesMalformedText) {
  const char *bad[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", ".5", "-", "1e", "[1] [2]", "tru", "nul",
                       "\"abc", "{\"a\":1,}", "\"\x01\"", "\"\xff\"", "[1, 2", "NaN"};
  for (const char *text : bad) {
    EXPECT_FALSE(try_parse(text).has_value()) << text;
    EXPECT_THROW(parse(text), JsonError) << text;
  }
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_FALSE(try_parse(deep).has_value());
}

TEST(Json, RandomAndTruncatedInputNeverCrash) {
  std::string doc = R"({"a": [1, 2.5, "x\u0041", {"b": null, "c": true}], "d": -12345678901234567890123})";
  for (size_t n = 0; n < doc.size(); ++n) {
    auto v = try_parse(doc.substr(0, n));
    EXPECT_FALSE(v.has_value()) << n;  // no proper prefix of it is a whole document
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s = doc;
    for (int k = 0; k < 3; ++k) s[rng() % s.size()] = static_cast<char>(rng() & 0xFF);
    auto v = try_parse(s);
    if (v) {
      EXPECT_NO_THROW(dump(*v));
    }
  }
}

TEST(Json, ValueEqualityAndTruth) {
  EXPECT_EQ(parse("1.10"), parse("1.1"));
  EXPECT_EQ(parse("{\"a\": 1, \"b\": 2}"), parse("{\"b\": 2, \"a\": 1}"));
  EXPECT_NE(parse("[1, 2]"), parse("[2, 1]"));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_FALSE(Value(0).truthy());
  EXPECT_FALSE(parse("0.0").truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value(Array{}).truthy());
  EXPECT_TRUE(Value("0").truthy());
}

TEST(Json, LargeObjectsStayConsistentThroughEdits) {
  Object o;
  for (int i = 0; i < 1000; ++i) o.set("k" + std::to_string(i), i);
  for (int i = 0; i < 1000; i += 2) EXPECT_TRUE(o.erase("k" + std::to_string(i)));
  for (int i = 0; i < 1000; ++i) {
    const Value *v = o.find("k" + std::to_string(i));
    if (i % 2) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->as_int(), i);
    } else {
      EXPECT_EQ(v, nullptr);
    }
  }
  Object copy = o;
  copy["k1"] = "changed";
  EXPECT_EQ(o.at("k1").as_int(), 1);
  EXPECT_EQ(copy.at("k1").as_string(), "changed");
  EXPECT_EQ(copy.size(), 500u);
}

}  // namespace
}  // namespace halvoren::json
