// The contact book kept in the wallet, what a destination text resolves to, and payment
// requests signed with an alias's key.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/errors.h"
#include "core/wallet/contacts.h"
#include "core/wallet/payment_request.h"
#include "support/program_runner.h"
#include "support/test_files.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Aliases answered from a table, as DNS would answer them.
class TableAliases : public AliasResolver {
 public:
  // Maps an alias to the answer it resolves to; a missing key resolves to nothing.
  std::map<std::string, ResolvedAlias> table;
  // Counts every call, hits and misses alike, so tests can tell which keys actually reached the
  // resolver.
  std::optional<ResolvedAlias> resolve_alias(const std::string &alias) override {
    ++lookups;
    auto it = table.find(alias);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  int lookups = 0;
};

// Three distinct P2PKH addresses built from 20-byte hashes filled with one repeated byte, the same
// on every run.
const std::string kShop = hash160_to_p2pkh(Bytes(20, 0x51));
const std::string kBakery = hash160_to_p2pkh(Bytes(20, 0x52));
const std::string kTwin = hash160_to_p2pkh(Bytes(20, 0x53));

// Builds the two-element array [type, value] by pasting text, so `type` and `value` must not
// contain quotes or backslashes.
json::Value entry(const std::string &type, const std::string &value) { return json::parse("[\"" + type + "\", \"" + value + "\"]"); }

class ContactBook : public ::testing::Test {
 protected:
  // The contacts are written straight into the wallet document before any Contacts object reads
  // them: one entry in the older name-keyed form and two keyed by address.
  void SetUp() override {
    json::Object contacts;
    contacts.set("Bakery", entry("address", kBakery));  // the older form: name -> address
    contacts.set(kShop, entry("address", "Shop"));
    contacts.set(kTwin, entry("address", "Twin"));
    wallet_ = standard_wallet(standard_seed(62), std::make_shared<TestConfig>());
    wallet_->db().put("contacts", json::Value(contacts));
  }
  std::unique_ptr<Abstract_Wallet> wallet_;
};

// The older entry must come back keyed by its address with the name as its value, leaving no key
// "Bakery" and still three entries.
TEST_F(ContactBook, OlderEntriesAreReadInTheNewerForm) {
  const Contacts contacts(*wallet_);
  EXPECT_EQ(contacts.entries().size(), 3u);
  ASSERT_NE(contacts.entries().find(kBakery), nullptr);
  EXPECT_EQ(*contacts.entries().find(kBakery), entry("address", "Bakery"));
  EXPECT_EQ(contacts.entries().find("Bakery"), nullptr);
}

TEST_F(ContactBook, ResolvesAddressesNamesAndAliases) {
  TableAliases aliases;
  aliases.table["alice@example.org"] = {kShop, "Alice", true};
  aliases.table["mallory@example.org"] = {kTwin, kTwin, false};
  Contacts contacts(*wallet_);
  // After this both kShop and kTwin carry the name "Shop", which makes resolving "Shop" ambiguous.
  contacts.set(kTwin, "address", "Shop");  // now two contacts are called "Shop"
  struct Case {
    std::string key;
    std::string expected;  // JSON, or the error text
  };
  const std::vector<Case> cases = {
      {kShop, R"({"address": ")" + kShop + R"(", "type": "address"})"},
      {"Bakery", R"({"address": ")" + kBakery + R"(", "name": "Bakery", "type": "contact"})"},
      {"Shop", "Contact name is ambiguous: 'Shop'"},
      {"alice@example.org",
       R"({"address": ")" + kShop + R"(", "name": "Alice", "type": "openalias", "validated": true})"},
      {"mallory@example.org",
       R"({"address": ")" + kTwin + R"(", "name": ")" + kTwin + R"(", "type": "openalias", "validated": false})"},
      {"nobody@example.org", "Invalid Zuno address or alias: 'nobody@example.org'"},
      // Never asked: no dot, or not the characters of a DNS name.
      {"Xmistyped", "Invalid Zuno address or alias: 'Xmistyped'"},
      {"two words.org", "Invalid Zuno address or alias: 'two words.org'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    std::string got;
    try {
      got = json::dump(json::Value(contacts.resolve(c.key, &aliases)));
    } catch (const HalvorenError &e) {
      got = e.what();
    }
    // An expected value that parses as JSON is compared after both sides are dumped, so key order
    // and spacing don't matter; error texts don't parse and are compared as they are.
    const std::optional<json::Value> expected = json::try_parse(c.expected);
    EXPECT_EQ(got, expected ? json::dump(*expected) : c.expected);
  }
  // Only alice, mallory and nobody are looked up; addresses, contact names and keys without a dot
  // or with a space never reach the resolver.
  EXPECT_EQ(aliases.lookups, 3);  // the three alias-shaped keys
  // Offline there is no lookup: an alias is simply unknown.
  EXPECT_THROW(contacts.resolve("alice@example.org", nullptr), HalvorenError);
}

// An invalid address is refused; setting an existing key renames it; removing succeeds once and
// then reports false; rereading from the document then shows Bakery and the renamed kTwin.
TEST_F(ContactBook, ChangesReachTheWalletDocument) {
  Contacts contacts(*wallet_);
  EXPECT_THROW(contacts.set("not an address", "address", "x"), HalvorenError);
  contacts.set(kTwin, "address", "Twin's new name");
  EXPECT_TRUE(contacts.remove(kShop));
  EXPECT_FALSE(contacts.remove(kShop));
  const Contacts reread(*wallet_);
  EXPECT_EQ(reread.entries().size(), 2u);
  EXPECT_EQ(*reread.entries().find(kTwin), entry("address", "Twin's new name"));
}

// The file wraps its entries under "contacts"; of its four entries only the fresh address with
// type "address" is taken, so the count is 1, while the name-keyed, openalias-typed and non-array
// entries are left out.
TEST_F(ContactBook, ImportKeepsAddressEntriesAndExportWritesTheMap) {
  TempDir dir;
  const std::string fresh = hash160_to_p2pkh(Bytes(20, 0x54));
  put(dir.path() / "wrapped.json",
      R"({"contacts": {")" + fresh + R"(": ["address", "Florist"], "Someone": ["address", "x"], ")" + kShop +
          R"(": ["openalias", "y"], "bad": 5}})");
  Contacts contacts(*wallet_);
  EXPECT_EQ(contacts.import_file(dir.path() / "wrapped.json"), 1u);
  EXPECT_EQ(*Contacts(*wallet_).entries().find(fresh), entry("address", "Florist"));
  // A top-level array and text that is not JSON are both refused, as is a file that doesn't exist.
  for (const char *text : {"[1, 2]", "not json"}) {
    put(dir.path() / "bad.json", text);
    EXPECT_THROW(contacts.import_file(dir.path() / "bad.json"), HalvorenError) << text;
  }
  EXPECT_THROW(contacts.import_file(dir.path() / "missing.json"), HalvorenError);

  // The export holds exactly the entries map, and importing it into a second wallet returns the
  // full count and yields identical entries.
  contacts.export_file(dir.path() / "out.json");
  EXPECT_EQ(json::parse(slurp(dir.path() / "out.json")), json::Value(contacts.entries()));
  // What was exported imports as it was.
  std::unique_ptr<Abstract_Wallet> other = standard_wallet(standard_seed(63), std::make_shared<TestConfig>());
  Contacts copy(*other);
  EXPECT_EQ(copy.import_file(dir.path() / "out.json"), contacts.entries().size());
  EXPECT_EQ(json::Value(copy.entries()), json::Value(contacts.entries()));
}

class AliasSignedRequest : public ::testing::Test {
 protected:
  // The request pays the wallet's first receiving address, and the alias resolves to that same
  // address with validation on; the signer signs the message bytes with that address's key,
  // viewing them as a string without copying.
  void SetUp() override {
    wallet_ = standard_wallet(standard_seed(61), std::make_shared<TestConfig>());
    address_ = wallet_->get_receiving_addresses().at(0);
    aliases_.table["me@example.org"] = {address_, "Me", true};
    json::Object request;
    request.set("address", address_);
    request.set("amount_sat", 250000);
    request.set("message", "invoice 12");
    request.set("time", 1700000000);
    request.set("exp", 3600);
    unsigned_ = make_unsigned_request(json::Value(request));
    signed_ = sign_request_with_alias(unsigned_, "me@example.org", [&](const Bytes &message) {
      return wallet_->sign_message_bytes(address_, std::string_view(reinterpret_cast<const char *>(message.data()), message.size()), std::nullopt);
    });
  }
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::string address_;
  TableAliases aliases_;
  Bytes unsigned_, signed_;
};

TEST_F(AliasSignedRequest, VerifiesThroughAValidatedAlias) {
  PaymentRequest request(signed_);
  // With a resolver, verification looks the alias up exactly once and reports DNSSEC as the source
  // of trust.
  ASSERT_TRUE(request.verify(nullptr, &aliases_)) << request.error.value_or("");
  EXPECT_EQ(request.get_verify_status(), "Verified with DNSSEC");
  EXPECT_EQ(request.get_requestor(), "me@example.org");
  EXPECT_EQ(aliases_.lookups, 1);

  // The URI form carries the alias and the signature; the request built from it is the
  // same request.
  const ParsedPaymentRequest parsed = parse_payment_request(signed_);
  // Rebuilding the fields under their URI names ("amount" rather than "amount_sat", plus name and
  // hex signature) must serialize to exactly the signed bytes, so parsing loses nothing.
  EXPECT_EQ(parsed.pki_type, "dnssec+btc");
  json::Object fields;
  fields.set("address", address_);
  fields.set("amount", 250000);
  fields.set("message", "invoice 12");
  fields.set("time", 1700000000);
  fields.set("exp", 3600);
  fields.set("name", "me@example.org");
  fields.set("sig", bh2u(*parsed.signature));
  EXPECT_EQ(serialize_request(fields), signed_);
}

TEST_F(AliasSignedRequest, RefusedWhenTheAliasOrTheSignatureFails) {
  struct Case {
    std::string name;
    ResolvedAlias alias;
    bool known;
    std::string error;
  };
  // An unknown alias and an unvalidated alias both fail at the alias step; a validated alias that
  // points to another address passes that step but fails the signature check.
  const std::vector<Case> cases = {
      {"alias unknown", {}, false, "Alias verification failed (DNSSEC)"},
      {"alias not validated", {address_, "Me", false}, true, "Alias verification failed (DNSSEC)"},
      {"alias of another address", {kShop, "Me", true}, true, "verify failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TableAliases aliases;
    if (c.known) aliases.table["me@example.org"] = c.alias;
    PaymentRequest request(signed_);
    EXPECT_FALSE(request.verify(nullptr, &aliases));
    EXPECT_EQ(request.error.value_or(""), c.error);
  }
  // A changed amount breaks the signature.
  json::Object fields;
  fields.set("address", address_);
  // Only the amount differs from the signed request, so the alias still checks out but the
  // signature no longer matches.
  fields.set("amount", 250001);
  fields.set("message", "invoice 12");
  fields.set("time", 1700000000);
  fields.set("exp", 3600);
  fields.set("name", "me@example.org");
  fields.set("sig", bh2u(*parse_payment_request(signed_).signature));
  PaymentRequest altered(serialize_request(fields));
  EXPECT_FALSE(altered.verify(nullptr, &aliases_));
  EXPECT_EQ(altered.error.value_or(""), "verify failed");
  // Without a way to look aliases up nothing can be checked.
  PaymentRequest offline(signed_);
  // A null resolver fails at the alias step, before any signature check.
  EXPECT_FALSE(offline.verify(nullptr, nullptr));
  EXPECT_EQ(offline.error.value_or(""), "Alias verification failed (DNSSEC)");
}

}  // namespace
}  // namespace halvoren::testing
