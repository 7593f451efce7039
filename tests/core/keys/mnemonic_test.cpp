#include "core/keys/mnemonic.h"

#include <gtest/gtest.h>

#include <set>

#include "core/foundations/bytes.h"
#include "core/keys/old_mnemonic.h"

namespace halvoren {
namespace {

TEST(NormalizeText, CasesAccentsBlanksAndCjk) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"  Abandon\tÁBACO  ", "abandon abaco"},
      {"Ｆｕｌｌ　ＷＩＤＴＨ", "full width"},            // full-width letters and blank
      {"crème\u00a0brûlée\n", "creme brulee"},         // no-break space is whitespace
      {"あいこくしん　あいさつ", "あいこくしんあいさつ"},  // ideographic blank between kana
      {"あいこくしん あいさつ", "あいこくしんあいさつ"},   // ordinary blank between kana
      {"がっこう", "かっこう"},                         // dakuten decomposed, then dropped
      {"ｱｲｳ", "アイウ"},                               // half-width katakana
      {"漢字 abc 漢字", "漢字 abc 漢字"},                // a blank next to a Latin word stays
      {"", ""},
      {" \t\r\n ", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(NormalizeText, CjkRangesEdges) {
  EXPECT_TRUE(is_cjk(0x4E00));
  EXPECT_TRUE(is_cjk(0x9FFF));
  EXPECT_TRUE(is_cjk(0x3040));
  EXPECT_TRUE(is_cjk(0xAC00));
  EXPECT_TRUE(is_cjk(0x2A6DF));
  EXPECT_FALSE(is_cjk(0x4DC0));  // between the extension A block and the unified block
  EXPECT_FALSE(is_cjk('a'));
}

TEST(Wordlist, PublishedListsLoadWithTheirSizes) {
  for (const char *lang : {"en", "es", "ja", "pt", "zh", "xx"}) {
    Mnemonic m(lang);
    EXPECT_EQ(m.wordlist().size(), 2048u) << lang;
  }
  EXPECT_EQ(wordlist_filename("ja_JP"), "japanese.txt");
  EXPECT_EQ(wordlist_filename(""), "english.txt");
  EXPECT_EQ(Wordlist::from_file("english.txt").get(), Wordlist::from_file("english.txt").get());  // cached
}

TEST(Wordlist, ParseRulesAndInnerBlank) {
  Wordlist wl = Wordlist::parse("  # header\nalpha  # first\r\n\n beta\r\ngamma\n");
  EXPECT_EQ(wl.words(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(wl.index_of("beta"), 1u);
  EXPECT_THROW(Wordlist::parse("alpha\nbe ta\n"), std::runtime_error);
}

TEST(Mnemonic, EncodeDecodeRoundTripsPast128Bits) {
  Mnemonic m("en");
  EXPECT_EQ(m.mnemonic_encode({}), "");
  EXPECT_EQ(m.mnemonic_encode({0x01}), "ability");  // digit 1
  // 2048 + 1: least significant word first.
  EXPECT_EQ(m.mnemonic_encode({0x08, 0x01}), "ability ability");
  Bytes big = bfh("0fffffffffffffffffffffffffffffffff");  // 132 bits set
  std::string phrase = m.mnemonic_encode(big);
  EXPECT_EQ(split_whitespace(phrase).size(), 12u);
  EXPECT_EQ(m.mnemonic_decode(phrase), big);
  EXPECT_THROW(m.mnemonic_decode("abandon notaword"), WordNotFound);
}

TEST(Mnemonic, MakeSeedGivesTwelveStandardWords) {
  Mnemonic m("en");
  std::set<std::string> seen;
  for (int bits : {132, 128}) {
    std::string seed = m.make_seed("standard", bits);
    EXPECT_EQ(split_whitespace(seed).size(), 12u) << bits;
    EXPECT_EQ(seed_type(seed), "standard");
    EXPECT_TRUE(is_new_seed(seed));
    EXPECT_FALSE(is_old_seed(seed));
    seen.insert(seed);
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_THROW(m.make_seed("segwit"), std::invalid_argument);
  EXPECT_THROW(m.make_seed("standard", 0), std::invalid_argument);
  EXPECT_THROW(m.make_seed("standard", 100000), std::invalid_argument);
  Mnemonic ja("ja");
  std::string jseed = ja.make_seed();
  EXPECT_EQ(seed_type(jseed), "standard");
}

TEST(Mnemonic, SuggestionsInListOrder) {
  Mnemonic m("en");
  EXPECT_EQ(m.get_suggestions("zo"), (std::vector<std::string>{"zone", "zoo"}));
  EXPECT_TRUE(m.get_suggestions("qqq").empty());
}

TEST(Mnemonic, MasterSecretIgnoresCaseAndAccentsOfPassphrase) {
  const char *phrase = "wild father tree among universe such mobile favorite target dynamic credit identify";
  // PBKDF2-HMAC-SHA512(phrase, "halvoren" + "tresor", 2048), computed independently.
  const char *expected =
      "a42805f1868634bd75f31c24d72b642205d53a48aca611f59d8a5c1a1a1270330e0884645d232079b1fd816c65b7e36301938c5ab64cb752c4"
      "0622a81c5ec6b9";
  EXPECT_EQ(bh2u(Mnemonic::mnemonic_to_seed(phrase, "tresor")), expected);
  EXPECT_EQ(bh2u(Mnemonic::mnemonic_to_seed(phrase, "TRÉSOR")), expected);
  EXPECT_EQ(bh2u(Mnemonic::mnemonic_to_seed("  WILD father tree among universe such mobile favorite target dynamic "
                                            "credit identify ",
                                            "Tresor")),
            expected);
  EXPECT_NE(bh2u(Mnemonic::mnemonic_to_seed(phrase, "")), expected);
}

TEST(OldSeed, TableIsDistinctNormalAscii) {
  const auto &words = old_wordlist();
  std::set<std::string_view> distinct(words.begin(), words.end());
  EXPECT_EQ(distinct.size(), OLD_WORDLIST_SIZE);
  for (auto w : words) {
    EXPECT_EQ(normalize_text(w), w);
    EXPECT_EQ(old_word_index(w).has_value(), true);
  }
}

TEST(OldSeed, HexAndWordsRoundTrip) {
  for (const char *hex : {"0123456789abcdef0123456789abcdef", "00000000000000000000000000000000",
                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "fffffffe"}) {
    std::vector<std::string> words = mn_encode(hex);
    EXPECT_EQ(words.size(), std::string_view(hex).size() / 8 * 3);
    EXPECT_EQ(mn_decode(words), hex);
  }
  EXPECT_THROW(mn_encode("abc"), std::invalid_argument);
  EXPECT_THROW(mn_decode({"acorn", "acorn", "nosuchword"}), WordNotFound);
  // Trailing words beyond a group of three are ignored.
  EXPECT_EQ(mn_decode({"acorn", "acorn", "acorn", "acorn"}), "00000000");
}

TEST(SeedType, DetectionTable) {
  std::string old12;
  for (auto &w : mn_encode("0123456789abcdef0123456789abcdef")) old12 += w + " ";
  std::vector<std::string> words = split_whitespace(old12);
  auto join = [](std::vector<std::string> v) {
    std::string s;
    for (auto &w : v) s += w + " ";
    return s;
  };
  std::vector<std::string> w11(words.begin(), words.end() - 1), w13 = words;
  w13.push_back(words[0]);
  struct Case {
    std::string text;
    std::string type;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "old"},
      {"0123456789ABCDEF0123456789ABCDEF", "old"},
      {std::string(64, 'a'), "old"},
      {"0123456789abcdef0123456789abcde", ""},  // 31 characters
      {old12, "old"},
      {join(w11), ""},
      {join(w13), ""},
      // both an old seed and carrying the "01" prefix: old wins
      {"acorn acorn acorn acorn acorn acorn acorn acorn acorn crease crease crease", "old"},
      {"wild father tree among universe such mobile favorite target dynamic credit identify", ""},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(seed_type(c.text), c.type) << c.text;
  EXPECT_TRUE(is_new_seed("acorn acorn acorn acorn acorn acorn acorn acorn acorn crease crease crease"));
  EXPECT_TRUE(is_seed(old12));
}

}  // namespace
}  // namespace halvoren
