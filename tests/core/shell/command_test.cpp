#include "core/shell/command.h"

#include <gtest/gtest.h>

namespace halvoren {
namespace {

TEST(Command, CoinAmountsInScientificForm) {
  struct Case {
    int64_t mivs;
    const char *text;
  } cases[] = {{150000000, "1.5"}, {100000000, "1"},   {0, "0"},          {1, "1E-8"},
               {100000000000, "1000"}, {-250000000, "-2.5"}, {123456789, "1.23456789"}, {10, "1E-7"}};
  for (const auto &c : cases) EXPECT_EQ(format_coin(c.mivs), c.text) << c.mivs;

  EXPECT_EQ(satoshis(json::Value("1.5")).as_int(), 150000000);
  EXPECT_EQ(satoshis(json::parse("0.123456789")).as_int(), 12345678);  // the fraction of a miv is cut
  EXPECT_EQ(satoshis(json::Value("!")).as_string(), "!");
  EXPECT_TRUE(satoshis(json::Value()).is_null());
}

TEST(Command, DeclarationRulesAreChecked) {
  CommandFn none;
  EXPECT_THROW(make_command("a", "p", "A.", {}, {}, none), std::logic_error);
  EXPECT_THROW(make_command("b", "w", "B.", {}, {}, none), std::logic_error);
  EXPECT_THROW(make_command("c", "", "C.", {"wallet"}, {}, none), std::logic_error);
  EXPECT_THROW(make_command("d", "", "D.", {}, {{"wallet", nullptr}, {"wallet_path", nullptr}}, none),
               std::logic_error);
  Command ok = make_command("e", "wp", "Do it. Then more.", {"x"}, {{"wallet", nullptr}, {"force", false}}, none);
  EXPECT_EQ(ok.help, "Do it");
  EXPECT_TRUE(ok.requires_password);
  EXPECT_FALSE(ok.requires_network);
  EXPECT_EQ(ok.options, (std::vector<std::string>{"wallet", "force"}));
}

TEST(Command, ArgumentConversions) {
  EXPECT_EQ(arg_conversion("num")("12").as_int(), 12);
  EXPECT_EQ(arg_conversion("num")("007").as_int(), 7);
  EXPECT_THROW(arg_conversion("num")("1.5"), std::exception);
  EXPECT_THROW(arg_conversion("num")("x"), std::exception);
  EXPECT_EQ(arg_conversion("amount")("!").as_string(), "!");
  EXPECT_EQ(arg_conversion("amount")("1.50").number_text(), "1.50");
  EXPECT_THROW(arg_conversion("amount")("lots"), std::exception);
  EXPECT_EQ(json::dump(arg_conversion("outputs")("[[\"a\", 0.1]]")), "[[\"a\", 0.1]]");
  for (auto [text, expected] : {std::pair{"false", false}, {"true", true}, {"0", false}, {"1", true},
                                {"[]", false}, {"yes", true}})
    EXPECT_EQ(arg_conversion("encrypt_file")(text).as_bool(), expected) << text;
  EXPECT_EQ(arg_conversion("tx")("AbCd").as_string(), "abcd");
  try {
    arg_conversion("tx")("this is certainly not a transaction at all");
    FAIL();
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "failed to recognize transaction encoding for txt: this is certainly not a transa...");
  }
  EXPECT_FALSE(arg_conversion("label"));
}

TEST(Command, TableHoldsTheCommandsThatNeedNoWallet) {
  const auto &table = known_commands();
  for (const char *name : {"version", "commands", "help", "getconfig", "setconfig", "get_ssl_domain", "validateaddress",
                           "verifymessage", "encrypt", "createmultisig", "make_seed", "convert_xkey", "serialize",
                           "deserialize", "signtransaction"})
    EXPECT_TRUE(table.count(name)) << name;
}

}  // namespace
}  // namespace halvoren
