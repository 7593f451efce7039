// The whole command table: names, flags, option defaults, and how text arguments and
// values in messages are read and shown.
#include <gtest/gtest.h>

#include <set>

#include "core/shell/arg_parser.h"
#include "core/shell/cli_parser.h"
#include "core/shell/command.h"
#include "core/shell/command_helpers.h"

namespace halvoren {
namespace {

std::string flags_of(const Command &c) {
  return std::string(c.requires_wallet ? "w" : "") + (c.requires_network ? "n" : "") + (c.requires_password ? "p" : "");
}

TEST(CommandTable, EveryCommandWithItsFlags) {
  const std::map<std::string, std::string> expected = {
      {"add_request", "w"},       {"addtransaction", "w"},      {"broadcast", "n"},
      {"changegaplimit", "w"},    {"clear_invoices", "w"},      {"clear_requests", "w"},
      {"close_wallet", "n"},      {"commands", ""},             {"convert_xkey", ""},
      {"create", ""},             {"createmultisig", ""},       {"createnewaddress", "w"},
      {"decrypt", "wp"},          {"deserialize", ""},          {"dumpprivkeys", ""},
      {"encrypt", ""},            {"exportcp", "n"},            {"freeze", "w"},
      {"get", "w"},               {"get_ssl_domain", ""},       {"get_tx_status", "wn"},
      {"getaddressbalance", "n"}, {"getaddresshistory", "n"},   {"getaddressunspent", "n"},
      {"getalias", "w"},          {"getbalance", "w"},          {"getconfig", ""},
      {"getfeerate", "n"},        {"getinfo", "n"},             {"getmasterprivate", "wp"},
      {"getmerkle", "n"},         {"getminacceptablegap", "wn"}, {"getmpk", "w"},
      {"getprivatekeyforpath", "wp"}, {"getprivatekeys", "wp"}, {"getpubkeys", "w"},
      {"getrequest", "w"},        {"getseed", "wp"},            {"getservers", "n"},
      {"gettransaction", "n"},    {"getunusedaddress", "w"},    {"help", ""},
      {"history", "w"},           {"importprivkey", "wp"},      {"is_synchronized", "wn"},
      {"ismine", "w"},            {"list_requests", "w"},       {"list_wallets", "n"},
      {"listaddresses", "w"},     {"listcontacts", "w"},        {"listunspent", "w"},
      {"load_wallet", "n"},       {"make_seed", ""},            {"notify", "n"},
      {"password", "wp"},         {"payto", "wp"},              {"paytomany", "wp"},
      {"removelocaltx", "w"},     {"restore", ""},              {"rmrequest", "w"},
      {"searchcontacts", "w"},    {"serialize", ""},            {"setconfig", ""},
      {"setlabel", "w"},          {"signmessage", "wp"},        {"signrequest", "wp"},
      {"signtransaction", "wp"},  {"stop", "n"},                {"sweep", "n"},
      {"unfreeze", "w"},          {"validateaddress", ""},      {"verifymessage", ""},
      {"version", ""},            {"importcontacts", "w"},      {"exportcontacts", "w"},
      {"getzunonet", "n"},        {"getzunopeers", "n"},        {"getsporks", "n"},
      {"getbanlist", "n"},        {"unbanpeer", "n"},           {"disconnectpeer", "n"},
      {"getexchangerate", "n"},   {"getfiatbalance", "wn"},     {"checkupdates", ""},
      {"getmnlist", "n"},         {"listmasternodes", "n"},     {"resetmnlist", "n"},
  };
  const auto &table = known_commands();
  std::set<std::string> names;
  for (const auto &[name, command] : table) {
    names.insert(name);
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << "unexpected command " << name;
    EXPECT_EQ(flags_of(command), it->second) << name;
    EXPECT_FALSE(command.help.empty()) << name;
    EXPECT_EQ(command.help.find('.'), std::string::npos) << name;
    EXPECT_TRUE(command.fn) << name;
  }
  EXPECT_EQ(names.size(), expected.size());
}

TEST(CommandTable, EveryCommandHasItsHelpPage) {
  auto parser = make_cli_parser();
  for (const auto &[name, command] : known_commands()) {
    json::Object record;
    try {
      parser->parse({name, "--help"}, record);
      ADD_FAILURE() << name << ": no help";
    } catch (const HelpRequested &help) {
      EXPECT_NE(help.text().find("usage: halvoren-zuno " + name), std::string::npos) << name;
      for (const std::string &param : command.params)
        EXPECT_NE(help.text().find(param), std::string::npos) << name << " " << param;
      for (const std::string &option : command.options) {
        if (option == "wallet" || option == "wallet_path") continue;
        EXPECT_NE(help.text().find("--" + option), std::string::npos) << name << " " << option;
      }
    }
  }
}

TEST(CommandTable, OptionDefaults) {
  const auto &table = known_commands();
  struct Case {
    const char *command, *option, *json_default;
  } cases[] = {
      {"create", "encrypt_file", "true"},   {"restore", "encrypt_file", "true"}, {"sweep", "imax", "100"},
      {"add_request", "memo", "\"\""},      {"add_request", "expiration", "3600"}, {"add_request", "force", "false"},
      {"listaddresses", "balance", "false"}, {"payto", "unsigned", "false"},       {"payto", "addtransaction", "false"},
      {"payto", "fee", "null"},             {"changegaplimit", "iknowwhatimdoing", "false"},
      {"make_seed", "nbits", "132"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(json::dump(table.at(c.command).defaults.at(c.option)), c.json_default) << c.command << " " << c.option;
  EXPECT_EQ(table.at("payto").params, (std::vector<std::string>{"destination", "amount"}));
  EXPECT_TRUE(table.at("gettransaction").has_option("wallet"));
}

TEST(CommandTable, TextArgumentsKeepTheTypedText) {
  struct Case {
    const char *typed;
    std::optional<std::string> text;
  } cases[] = {
      {"123", "123"},   {"0123", "0123"}, {"1.50", "1.50"},       {"1e3", "1e3"},
      {"null", "null"}, {"true", "true"}, {"\"abc\"", "abc"},     {"[1, 2]", "[1, 2]"},
  };
  for (const Case &c : cases) {
    CommandArgs args;
    json::Value decoded = json::try_parse(c.typed).value_or(json::Value(c.typed));
    if (!decoded.is_string()) args.typed.set("label", std::string(c.typed));
    args.values.set("label", decoded);
    EXPECT_EQ(args.text("label"), c.text) << c.typed;
  }
  CommandArgs none;
  EXPECT_FALSE(none.text("label"));
  none.values.set("label", nullptr);  // an absent option
  EXPECT_FALSE(none.text("label"));
}

TEST(CommandTable, ValuesInMessagesHaveOneQuotedForm) {
  struct Case {
    json::Value value;
    const char *shown;
  } cases[] = {
      {json::Value("abc"), "'abc'"}, {json::Value("it's"), "'it\\'s'"}, {json::Value("a\nb"), "'a\\nb'"},
      {json::Value(12), "12"},       {json::parse("[1, \"x\"]"), "[1, \"x\"]"}, {json::Value(), "None"},
  };
  for (const Case &c : cases) EXPECT_EQ(repr(c.value), c.shown);
  EXPECT_EQ(repr(nullptr), "None");

  try {
    check_txid("zz");
    FAIL();
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "'zz' is not a txid");
  }
  EXPECT_NO_THROW(check_txid(std::string(64, 'a')));
}

}  // namespace
}  // namespace halvoren
