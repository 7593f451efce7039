#include "core/wallet/json_db.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/foundations/units.h"
#include "core/wallet/wallet_storage.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

json::Value J(std::string_view text) { return json::parse(text); }

// A record kept as an object, with one private attribute.
class Note : public StoredObject {
 public:
  explicit Note(const json::Value &v) : text_(v.at("text").as_string()) {}
  json::Object attributes() const override { return {{"text", text_}, {"_cache", "derived"}}; }
  void set_text(std::string text) { set_attr(text_, std::move(text)); }

 private:
  std::string text_;
};

// ---- keys

TEST(StoredDictKeys, IntegerAndTextNameTheSameEntry) {
  JsonDB db;
  auto d = db.data();
  d->set(7, json::Value("seven"));
  EXPECT_TRUE(d->contains("7"));
  EXPECT_EQ(d->get("7", {}), json::Value("seven"));
  d->set("7", json::Value("SEVEN"));
  EXPECT_EQ(d->size(), 1u);
  EXPECT_EQ(d->get(7, {}), json::Value("SEVEN"));
  d->set(int64_t{-12}, json::Value(1));
  EXPECT_TRUE(d->contains("-12"));
  EXPECT_TRUE(d->erase(7));
  EXPECT_FALSE(d->contains("7"));
  EXPECT_EQ(d->pop("-12").to_json(), json::Value(1));
  EXPECT_FALSE(d->contains(-12));
  EXPECT_THROW(d->pop(5), std::out_of_range);
  EXPECT_EQ(d->pop(5, json::Value("dflt")).to_json(), json::Value("dflt"));
}

// ---- change tracking

struct EqualCase {
  const char *name;
  const char *stored;
  const char *again;  // equal to `stored`
};

class StoringEqualValue : public ::testing::TestWithParam<EqualCase> {};

TEST_P(StoringEqualValue, DoesNotMarkTheDocument) {
  const EqualCase &c = GetParam();
  JsonDB db(std::string("{\"k\": ") + c.stored + "}");
  ASSERT_FALSE(db.modified());
  db.data()->set("k", J(c.again));
  EXPECT_FALSE(db.modified());
  // put of an equal value reports no change.
  EXPECT_FALSE(db.put("k", J(c.again)));
  // ...while a different value marks it.
  db.set_modified(false);
  db.data()->set("k", J("[\"other\"]"));
  EXPECT_TRUE(db.modified());
}

INSTANTIATE_TEST_SUITE_P(Values, StoringEqualValue,
                         ::testing::Values(EqualCase{"Int", "5", "5"}, EqualCase{"Text", "\"x\"", "\"x\""},
                                           EqualCase{"Decimal", "1.10", "1.1"},
                                           EqualCase{"Array", "[1, [2, 3]]", "[1, [2, 3]]"},
                                           EqualCase{"NestedMap", "{\"a\": {\"b\": [1]}, \"c\": null}",
                                                     "{\"c\": null, \"a\": {\"b\": [1]}}"},
                                           EqualCase{"BigInt", "123456789012345678901234567890",
                                                     "123456789012345678901234567890"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StoredDictTracking, DeletePopAndNewEntriesMarkTheDocument) {
  struct Case {
    const char *name;
    std::function<void(StoredDict &)> op;
    bool marks;
  };
  const Case cases[] = {
      {"set new", [](StoredDict &d) { d.set("new", json::Value(1)); }, true},
      {"set changed", [](StoredDict &d) { d.set("a", json::Value(2)); }, true},
      {"erase present", [](StoredDict &d) { d.erase("a"); }, true},
      {"erase absent", [](StoredDict &d) { d.erase("zz"); }, false},
      {"pop present", [](StoredDict &d) { d.pop("a"); }, true},
      {"pop absent with default", [](StoredDict &d) { d.pop("zz", json::Value()); }, false},
      {"read only", [](StoredDict &d) { (void)d.get("a", {}); (void)d.contains("a"); (void)d.keys(); }, false},
  };
  for (const Case &c : cases) {
    JsonDB db("{\"a\": 1}");
    c.op(*db.data());
    EXPECT_EQ(db.modified(), c.marks) << c.name;
  }
}

TEST(StoredDictTracking, ChangeDeepInsideMarksTheDocumentAndReachesDump) {
  JsonDB db("{\"a\": {\"b\": {\"c\": 1}}, \"z\": 0}");
  ASSERT_FALSE(db.modified());
  auto b = db.data()->get_dict("a")->get_dict("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->path(), (std::vector<std::string>{"a", "b"}));
  b->set("c", json::Value(2));
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(J(db.dump()).at("a").at("b").at("c"), json::Value(2));
}

TEST(StoredDictTracking, PlainMapStoredLaterIsTrackedAtItsPath) {
  JsonDB db;
  db.data()->set("outer", J("{\"inner\": {\"x\": 1}}"));
  auto inner = db.data()->get_dict("outer")->get_dict("inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->path(), (std::vector<std::string>{"outer", "inner"}));
  db.set_modified(false);
  inner->set("x", json::Value(9));
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(J(db.dump()).at("outer").at("inner").at("x"), json::Value(9));
}

TEST(StoredDictTracking, DetachedMapJoinsTheDocumentWithItsChildren) {
  auto detached = StoredDict::create();
  detached->set("child", J("{\"v\": 1}"));
  auto child = detached->get_dict("child");
  ASSERT_NE(child, nullptr);

  JsonDB db;
  db.data()->set("m", detached);
  EXPECT_EQ(child->document(), db.document());
  EXPECT_EQ(child->path(), (std::vector<std::string>{"m", "child"}));
  db.set_modified(false);
  child->set("v", json::Value(2));
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(J(db.dump()), J("{\"m\": {\"child\": {\"v\": 2}}}"));
}

TEST(StoredDictTracking, PlainMapKeyStaysUntracked) {
  JsonDB db("{\"keystore\": {\"type\": \"bip32\", \"sub\": {\"a\": 1}}, \"other\": {\"keystore\": {\"b\": 2}}}",
            [](std::string_view key) { return key == "keystore"; });
  EXPECT_EQ(db.data()->get_dict("keystore"), nullptr);
  EXPECT_EQ(db.get("keystore"), J("{\"type\": \"bip32\", \"sub\": {\"a\": 1}}"));
  // Nested maps under other keys are tracked; the predicate applies at any depth.
  auto other = db.data()->get_dict("other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->get_dict("keystore"), nullptr);
  // The plain map changes only through put.
  EXPECT_TRUE(db.put("keystore", J("{\"type\": \"imported\"}")));
  EXPECT_EQ(J(db.dump()).at("keystore"), J("{\"type\": \"imported\"}"));
}

// ---- put and get

TEST(JsonDBPut, Table) {
  struct Case {
    const char *name;
    const char *initial;
    json::Value value;
    bool changed;
    const char *after;
  };
  const Case cases[] = {
      {"new key", "{}", json::Value(1), true, "{\"k\": 1}"},
      {"equal value", "{\"k\": 1}", json::Value(1), false, "{\"k\": 1}"},
      {"different value", "{\"k\": 1}", json::Value("1"), true, "{\"k\": \"1\"}"},
      {"null removes", "{\"k\": 1, \"x\": 2}", json::Value(), true, "{\"x\": 2}"},
      {"null on absent key", "{\"x\": 2}", json::Value(), false, "{\"x\": 2}"},
      {"equal map", "{\"k\": {\"a\": [1]}}", J("{\"a\": [1]}"), false, "{\"k\": {\"a\": [1]}}"},
  };
  for (const Case &c : cases) {
    JsonDB db(c.initial);
    ASSERT_FALSE(db.modified());
    EXPECT_EQ(db.put("k", c.value), c.changed) << c.name;
    // The flag is set on entry whatever the outcome.
    EXPECT_TRUE(db.modified()) << c.name;
    EXPECT_EQ(J(db.dump()), J(c.after)) << c.name;
  }
}

TEST(JsonDBPut, StoresACopyThatIsTracked) {
  JsonDB db;
  json::Value v = J("{\"a\": {\"b\": 1}}");
  EXPECT_TRUE(db.put(5, v));
  v["a"]["b"] = 2;
  EXPECT_EQ(db.get("5"), J("{\"a\": {\"b\": 1}}"));
  db.set_modified(false);
  db.data()->get_dict(5)->get_dict("a")->set("b", json::Value(3));
  EXPECT_TRUE(db.modified());
}

TEST(JsonDBGet, NullAndAbsentGiveTheDefault) {
  JsonDB db("{\"n\": null, \"f\": false, \"z\": 0}");
  EXPECT_EQ(db.get("n", json::Value("dflt")), json::Value("dflt"));
  EXPECT_EQ(db.get("missing", json::Value(4)), json::Value(4));
  // Falsy values that are not null are values.
  EXPECT_EQ(db.get("f", json::Value("dflt")), json::Value(false));
  EXPECT_EQ(db.get("z", json::Value("dflt")), json::Value(0));
}

TEST(JsonDBDump, IndentedSortedAscii) {
  JsonDB db;
  db.put("b", json::Value(1));
  db.put("a", json::Value("\xc3\xa9"));
  EXPECT_EQ(db.dump(), "{\n    \"a\": \"\\u00e9\",\n    \"b\": 1\n}");
  EXPECT_EQ(JsonDB(db.dump()).dump(), db.dump());
}

TEST(JsonDBLoad, RejectsTextThatIsNotAnObject) {
  EXPECT_THROW(JsonDB("[1, 2]"), json::JsonError);
  EXPECT_THROW(JsonDB("{"), json::JsonError);
}

// ---- objects

TEST(StoredObjectTest, ConvertedOnLoadTrackedAndPrivateAttributesLeftOut) {
  auto convert = [](std::string_view key, json::Value v) -> StoredValue {
    if (key.rfind("note-", 0) == 0) return std::make_shared<Note>(v);
    return v;
  };
  JsonDB db("{\"notes\": {\"note-1\": {\"text\": \"hi\"}}}", {}, convert);
  ASSERT_FALSE(db.modified());
  auto note = db.data()->get_dict("notes")->get_object<Note>("note-1");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->document(), db.document());
  EXPECT_EQ(note->to_json(), J("{\"text\": \"hi\"}"));

  note->set_text("bye");
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(J(db.dump()), J("{\"notes\": {\"note-1\": {\"text\": \"bye\"}}}"));

  // A detached object marks nothing.
  Note loose(J("{\"text\": \"x\"}"));
  db.set_modified(false);
  loose.set_text("y");
  EXPECT_FALSE(db.modified());
}

// An object whose JSON form cannot be made.
class Unencodable : public StoredObject {
 public:
  json::Object attributes() const override { throw std::runtime_error("no JSON form"); }
};

TEST(JsonDBPut, ValueThatCannotBeEncodedIsLoggedAndNotStored) {
  JsonDB db("{\"k\": 1}");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(db.put("k", std::make_shared<Unencodable>()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("json error: cannot save k"), std::string::npos);
  EXPECT_EQ(db.get("k"), json::Value(1));
}

// ---- encoder

struct FakeTx {
  std::string serialize() const { return "0200abcd"; }
  json::Value to_json() const { return "not this"; }
};
struct FakeOutput {
  json::Value to_legacy_tuple() const { return json::Array{0, "Xaddr", 1000}; }
  json::Value to_json() const { return "not this"; }
};
struct WithToJson {
  json::Value to_json() const { return json::Object{{"k", 1}}; }
};

TEST(MyEncoder, Rules) {
  using my_encoder::encode;
  EXPECT_EQ(encode(FakeTx{}), json::Value("0200abcd"));
  EXPECT_EQ(encode(FakeOutput{}), J("[0, \"Xaddr\", 1000]"));
  EXPECT_EQ(encode(WithToJson{}), J("{\"k\": 1}"));
  EXPECT_EQ(encode(Decimal::from_string("1.10")), json::Value("1.10"));
  EXPECT_EQ(encode(Satoshis(150000000)), json::Value(Satoshis(150000000).to_string()));
  EXPECT_EQ(encode(Bytes{0x00, 0xAB, 0x10}), json::Value("00ab10"));
  EXPECT_EQ(encode(std::set<std::string>{"b", "a"}), J("[\"a\", \"b\"]"));
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  EXPECT_EQ(encode(t), json::Value("2023-11-14 22:13:20.123"));
}

// ---- the write rule

class JsonDBWrite : public ::testing::Test {
 protected:
  fs::path wallet() const { return dir_.path() / "w"; }
  testing::TempDir dir_;
};

TEST_F(JsonDBWrite, UnmodifiedDocumentIsNotWritten) {
  WalletStorage storage(wallet());
  JsonDB db("{\"seed_version\": 1}");
  db.write(storage);
  EXPECT_FALSE(fs::exists(wallet()));

  db.put("seed_version", json::Value(2));
  db.write(storage);
  EXPECT_FALSE(db.modified());
  EXPECT_EQ(slurp(wallet()), db.dump());

  // Nothing changed since: a sentinel put in the file's place survives the next save.
  testing::put(wallet(), "sentinel");
  db.data()->set("seed_version", json::Value(2));
  db.write(storage);
  EXPECT_EQ(slurp(wallet()), "sentinel");
}

TEST_F(JsonDBWrite, ThreadThatMayNotWriteLeavesTheFileAndTheFlag) {
  WalletStorage storage(wallet());
  JsonDB db;
  db.put("a", json::Value(1));
  ::testing::internal::CaptureStderr();
  std::thread worker([&] {
    BackgroundThreadScope background;
    EXPECT_FALSE(thread_may_write_db());
    db.write(storage);
  });
  worker.join();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("daemon thread cannot write db"), std::string::npos);
  EXPECT_FALSE(fs::exists(wallet()));
  EXPECT_TRUE(db.modified());
  // A later save from a thread that may write takes it to the file.
  EXPECT_TRUE(thread_may_write_db());
  db.write(storage);
  EXPECT_EQ(J(slurp(wallet())), J("{\"a\": 1}"));
  EXPECT_FALSE(db.modified());
}

// ---- concurrency

TEST(JsonDBConcurrency, ConcurrentWritersLoseNothing) {
  JsonDB db("{\"shared\": {}}");
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t] {
      auto shared = db.data()->get_dict("shared");
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const StoredValue value(json::Value{n});
        db.put("top" + std::to_string(n), value);
        shared->set(n, value);
        if (i % 50 == 0) (void)db.dump().size();
      }
    });
  }
  for (auto &th : threads) th.join();
  const json::Value doc = J(db.dump());
  EXPECT_EQ(doc.at("shared").size(), size_t{kThreads * kEach});
  for (int n = 0; n < kThreads * kEach; ++n) {
    ASSERT_EQ(doc.at("top" + std::to_string(n)), json::Value(n)) << n;
    ASSERT_EQ(doc.at("shared").at(std::to_string(n)), json::Value(n)) << n;
  }
}

}  // namespace
}  // namespace halvoren
