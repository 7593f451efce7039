// Address, label, key-export, message and request commands on a wallet, through the
// real program.
#include <gtest/gtest.h>

#include "core/foundations/wif.h"
#include "wallet_cli.h"

namespace halvoren {
namespace {

using testing::RunResult;

// Each test starts from a freshly created wallet. addresses_ holds its receiving addresses in
// listing order, and first_ and second_ are the first two of them.
class AddressCommands : public testing::WalletCli {
 protected:
  void SetUp() override {
    create_wallet();
    addresses_ = run_json({"listaddresses", "--receiving"});
    // There are 20 receiving addresses, matching the gap limit that GapLimitNeedsAcknowledgement
    // also expects before it changes the limit.
    ASSERT_EQ(addresses_.size(), 20u);
    first_ = addresses_.at(size_t{0}).as_string();
    second_ = addresses_.at(size_t{1}).as_string();
  }
  json::Value addresses_;
  std::string first_, second_;
};

TEST_F(AddressCommands, ListaddressesFilters) {
  // funding_tx pays first_ 50000000 in the smallest unit, which listings show as "0.5";
  // addtransaction answers with a 64-character id.
  ASSERT_EQ(run_text({"addtransaction", funding_tx(first_, 50000000)}).size(), 64u);
  ASSERT_EQ(run_text({"freeze", second_}), "true");
  ASSERT_EQ(run({"setlabel", first_, "rent"}).exit_code, 0);

  // The counts come from 20 receiving plus 10 change addresses. With no flag there are 30, and
  // with --unused 29, because only first_ received funds; second_ still counts as unused while
  // frozen. Labels are shown in single quotes, an unset one as ''. An empty first_item, as for
  // --change, skips the first-item check.
  struct Case {
    std::vector<std::string> flags;
    size_t count;
    std::string first_item;  // JSON of the first item
  } cases[] = {
      {{}, 30, json::dump(json::Value(first_))},
      {{"--receiving"}, 20, json::dump(json::Value(first_))},
      {{"--change"}, 10, ""},
      {{"--funded"}, 1, json::dump(json::Value(first_))},
      {{"--unused"}, 29, json::dump(json::Value(second_))},
      {{"--frozen"}, 1, json::dump(json::Value(second_))},
      {{"--funded", "--balance"}, 1, json::dump(json::Array{first_, "0.5"})},
      {{"--funded", "--labels"}, 1, json::dump(json::Array{first_, "'rent'"})},
      {{"--funded", "--balance", "--labels"}, 1, json::dump(json::Array{first_, "0.5", "'rent'"})},
      {{"-b", "-l", "--frozen"}, 1, json::dump(json::Array{second_, "0", "''"})},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"listaddresses"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    json::Value listed = run_json(args);
    // The first flag names the failing case in the assertion message.
    std::string shown = c.flags.empty() ? "(none)" : c.flags.front();
    ASSERT_EQ(listed.size(), c.count) << shown;
    if (!c.first_item.empty()) {
      EXPECT_EQ(json::dump(listed.at(size_t{0})), c.first_item) << shown;
    }
  }
  ASSERT_EQ(run_text({"unfreeze", second_}), "true");
  EXPECT_EQ(run_json({"listaddresses", "--frozen"}).size(), 0u);
  // Freezing an address the wallet does not hold answers "false" rather than failing.
  EXPECT_EQ(run_text({"freeze", "XnotAnAddressOfThisWallet"}), "false");
}

TEST_F(AddressCommands, TextArgumentsKeepWhatWasTyped) {
  // Each typed label must come back as the text typed, even when it reads as a number, a JSON
  // literal or a quoted string; only the surrounding double quotes of "\"quoted\"" are dropped.
  // The expectation is compared against dumped JSON, so its doubled backslash stands for a single
  // backslash in the shown 'it\'s'.
  struct Case {
    std::string typed;
    std::string shown;
  } cases[] = {
      {"123", "'123'"}, {"0123", "'0123'"}, {"1.50", "'1.50'"},   {"1e3", "'1e3'"},
      {"null", "'null'"}, {"true", "'true'"}, {"it's", "'it\\\\'s'"}, {"\"quoted\"", "'quoted'"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(run({"setlabel", first_, c.typed}).exit_code, 0) << c.typed;
    // Each case overwrites the label on first_, which is item 0 of the receiving list; the label
    // is read back as that item's second field.
    json::Value listed = run_json({"listaddresses", "--labels", "--receiving"});
    EXPECT_EQ(json::dump(listed.at(size_t{0}).at(size_t{1})), "\"" + c.shown + "\"") << c.typed;
  }
}

TEST_F(AddressCommands, PrivateKeysGoToStandardOutputOnly) {
  RunResult listed = run({"listaddresses", "--receiving"});
  // The JSON list of addresses is fed as standard input for the "-" argument. The keys come back
  // in the same order, which the loop checks by deriving each key's address.
  RunResult piped = run({"getprivatekeys", "-"}, listed.out);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  json::Value keys = json::parse(piped.out);
  ASSERT_EQ(keys.size(), 20u);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(address_from_private_key(keys.at(i).as_string()), addresses_.at(i).as_string());
  // The warning goes to standard error, and the loop after it checks that no key appears there.
  EXPECT_EQ(piped.err,
            "WARNING: ALL your private keys are secret.\n"
            "Exposing a single private key can compromise your entire wallet!\n"
            "In particular, DO NOT use 'redeem private key' services proposed by third parties.\n");
  for (const json::Value &key : keys.as_array()) EXPECT_EQ(piped.err.find(key.as_string()), std::string::npos);

  // One address, with the blanks a pipe leaves around it.
  RunResult one = run({"getprivatekeys", "-"}, "  " + first_ + "\n");
  // A single address yields one bare key and a newline, not a JSON list.
  EXPECT_EQ(one.out, keys.at(size_t{0}).as_string() + "\n");

  // The path form and the list form both select receiving index 1, the key of second_.
  EXPECT_EQ(run_text({"getprivatekeyforpath", "m/0/1"}), keys.at(size_t{1}).as_string());
  EXPECT_EQ(run_text({"getprivatekeyforpath", "[0, 1]"}), keys.at(size_t{1}).as_string());

  RunResult foreign = run({"getprivatekeys", "Xnope"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_NE(foreign.err.find("Invalid Zuno address: Xnope"), std::string::npos);

  // Unlike getprivatekeys, getseed writes nothing to standard error.
  RunResult seed = run({"getseed"});
  EXPECT_EQ(seed.err, "");
}

TEST_F(AddressCommands, SignVerifyEncryptDecrypt) {
  const std::string signature = run_text({"signmessage", first_, "hello world"});
  EXPECT_EQ(signature.size(), 88u);  // Base64 of 65 bytes
  EXPECT_EQ(run_text({"verifymessage", first_, signature, "hello world"}), "true");
  // The same signature fails for another address and for a changed message.
  EXPECT_EQ(run_text({"verifymessage", second_, signature, "hello world"}), "false");
  EXPECT_EQ(run_text({"verifymessage", first_, signature, "hello"}), "false");
  // A message of digits is signed as typed.
  EXPECT_EQ(run_text({"verifymessage", first_, run_text({"signmessage", first_, "007"}), "007"}), "true");

  json::Value pubkeys = run_json({"getpubkeys", first_});
  ASSERT_EQ(pubkeys.size(), 1u);
  const std::string pubkey = pubkeys.at(size_t{0}).as_string();
  // encrypt takes first_'s public key as hex, and decrypt with that same key returns the plain
  // text.
  const std::string envelope = run_text({"encrypt", pubkey, "meet at noon"});
  EXPECT_EQ(run_text({"decrypt", pubkey, envelope}), "meet at noon");

  // Each bad argument fails with exit code 1 and exactly this standard-error line, with the value
  // quoted as typed or shown as JSON.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"decrypt", "zz", envelope}, "pubkey must be a hex string instead of 'zz'\n"},
      {{"decrypt", pubkey, "[1, 2]"}, "encrypted must be a string-like object instead of [1, 2]\n"},
      {{"encrypt", "[1]", "hi"}, "pubkey must be a hex string instead of [1]\n"},
      {{"signmessage", "Xnope", "hi"}, "Address not in wallet. Xnope\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
}

TEST_F(AddressCommands, GapLimitNeedsAcknowledgement) {
  // Without --iknowwhatimdoing the change is refused, and the receiving list keeps its 20
  // addresses.
  RunResult refused = run({"changegaplimit", "25"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "WARNING: Are you SURE you want to change the gap limit?\n"
            "It makes recovering your wallet from seed difficult!\n"
            "Please do your research and make sure you understand the implications.\n"
            "Typically only merchants and power users might want to do this.\n"
            "To proceed, try again, with the --iknowwhatimdoing option.\n");
  EXPECT_EQ(run_json({"listaddresses", "--receiving"}).size(), 20u);

  EXPECT_EQ(run_text({"changegaplimit", "25", "--iknowwhatimdoing"}), "true");
  // Raising the limit to 25 adds five receiving addresses at once.
  EXPECT_EQ(run_json({"listaddresses", "--receiving"}).size(), 25u);
  EXPECT_EQ(run_text({"get", "gap_limit"}), "25");

  RunResult not_a_number = run({"changegaplimit", "many", "--iknowwhatimdoing"});
  EXPECT_EQ(not_a_number.exit_code, 1);
  EXPECT_EQ(not_a_number.err, "new_limit must be a whole number instead of 'many'\n");

  // A wallet restored from a single address into a separate file has no seed, so its gap limit
  // cannot be changed.
  const std::string watched = (data_dir() / "watched").string();
  run_json({"restore", first_, "-w", watched});
  RunResult imported = run({"changegaplimit", "25", "--iknowwhatimdoing", "-w", watched});
  EXPECT_EQ(imported.exit_code, 1);
  EXPECT_EQ(imported.err, "This wallet is not deterministic.\n");
}

TEST_F(AddressCommands, PaymentRequests) {
  json::Value request = run_json({"add_request", "0.5", "-m", "rent"});
  // The request takes first_, the first unused address. 0.5 coins is 50000000 in the smallest
  // unit, and with no expiration given the expiration is 3600.
  EXPECT_EQ(request.at("address").as_string(), first_);
  EXPECT_EQ(request.at("amount_BTC").as_string(), "0.5");
  EXPECT_EQ(request.at("amount_sat").as_int(), 50000000);
  EXPECT_EQ(request.at("message").as_string(), "rent");
  EXPECT_EQ(request.at("expiration").as_int(), 3600);
  EXPECT_EQ(request.at("status_str").as_string(), "Unpaid");
  // rfind at position 0 checks only the start of the URI, because the time parameter varies.
  EXPECT_EQ(request.at("URI").as_string().rfind("zuno:" + first_ + "?amount=0.5&message=rent&time=", 0), 0u);
  // The request keeps its address out of the unused ones, and labels it.
  EXPECT_EQ(run_text({"getunusedaddress"}), second_);
  EXPECT_EQ(json::dump(run_json({"listaddresses", "--labels"}).at(size_t{0})), json::dump(json::Array{first_, "'rent'"}));

  // With first_ reserved, the next request gets second_. An expiration of 0 still leaves it among
  // the pending ones below.
  EXPECT_EQ(run_json({"add_request", "1", "--expiration", "0"}).at("address").as_string(), second_);
  EXPECT_EQ(run_json({"list_requests"}).size(), 2u);
  EXPECT_EQ(run_json({"list_requests", "--pending"}).size(), 2u);
  EXPECT_EQ(run_json({"list_requests", "--paid"}).size(), 0u);
  EXPECT_EQ(run_json({"getrequest", first_}).at("message").as_string(), "rent");

  // Once the address received the amount the request is paid.
  ASSERT_EQ(run_text({"addtransaction", funding_tx(first_, 50000000)}).size(), 64u);
  json::Value paid = run_json({"list_requests", "--paid"});
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid.at(size_t{0}).at("address").as_string(), first_);

  EXPECT_EQ(run_text({"rmrequest", first_}), "true");
  // A second removal finds nothing and answers false.
  EXPECT_EQ(run_text({"rmrequest", first_}), "false");
  RunResult gone = run({"getrequest", first_});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "Request not found\n");
  EXPECT_EQ(run_text({"clear_requests"}), "true");
  EXPECT_EQ(run_json({"list_requests"}).size(), 0u);
  EXPECT_EQ(run_text({"clear_invoices"}), "true");
}

TEST_F(AddressCommands, ContactsAndNewAddresses) {
  // A fresh wallet has no contacts, yet its own address still resolves through getalias with type
  // "address".
  EXPECT_EQ(run_json({"listcontacts"}), json::Value(json::Object{}));
  EXPECT_EQ(run_json({"getalias", first_}), json::parse(R"({"address": ")" + first_ + R"(", "type": "address"})"));
  RunResult unknown = run({"getalias", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Invalid Zuno address or alias: 'nobody'\n");

  EXPECT_EQ(run_text({"ismine", first_}), "true");
  EXPECT_EQ(run_text({"ismine", "XcVeioY3SedCfoQKVNYYph8818ZPZANXub"}), "false");
  // createnewaddress adds a 21st receiving address beyond the 20 of the gap limit, and the wallet
  // owns it.
  const std::string created = run_text({"createnewaddress"});
  EXPECT_EQ(run_json({"listaddresses", "--receiving"}).size(), 21u);
  EXPECT_EQ(run_text({"ismine", created}), "true");
}

}  // namespace
}  // namespace halvoren
