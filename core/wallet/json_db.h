// The wallet document in memory: one JSON object guarded by one re-entrant lock, with a
// "modified" flag so that the file is rewritten only when something changed.
//
// Nested maps are StoredDicts that share the document's lock and mark it modified when
// they change; records kept as objects derive from StoredObject. Accessors hand out
// copies or shared handles, never references into a map that another thread may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/decimal.h"
#include "core/foundations/json.h"

namespace halvoren {

class JsonDB;
class StoredDict;
class StoredObject;
class WalletStorage;
struct StoredValue;

// Whether the calling thread may write the wallet file. Threads the process does not
// wait for at exit (background workers) clear this for themselves; every other thread
// may write. Thread-local.
bool thread_may_write_db();
void set_thread_may_write_db(bool may_write);

// Clears the permission for the lifetime of the scope (a background worker's body).
class BackgroundThreadScope {
 public:
  BackgroundThreadScope() : old_(thread_may_write_db()) { set_thread_may_write_db(false); }
  ~BackgroundThreadScope() { set_thread_may_write_db(old_); }
  BackgroundThreadScope(const BackgroundThreadScope &) = delete;
  BackgroundThreadScope &operator=(const BackgroundThreadScope &) = delete;

 private:
  bool old_;
};

// What every StoredDict and StoredObject of one document shares. Outlives the JsonDB
// when a handle to a nested map is kept longer.
struct DocumentState {
  std::recursive_mutex lock;
  bool modified = false;  // guarded by lock
  // Keys whose plain maps stay plain (not tracked); may be empty.
  std::function<bool(std::string_view key)> keeps_plain_map;
  // Turns a plain map stored under `key` into what the document keeps (an object, or
  // the map itself); may be empty.
  std::function<StoredValue(std::string_view key, json::Value value)> convert;

  void set_modified(bool flag) {
    std::lock_guard guard(lock);
    modified = flag;
  }
};

// The value of one entry: a JSON leaf (or untracked plain map), a nested map, or an object.
struct StoredValue {
  std::variant<json::Value, std::shared_ptr<StoredDict>, std::shared_ptr<StoredObject>> v;

  StoredValue() = default;
  StoredValue(json::Value value);  // NOLINT: out of line, g++ 12 warns falsely when it is inlined
  StoredValue(std::shared_ptr<StoredDict> dict) : v(std::move(dict)) {}       // NOLINT
  template <class T, std::enable_if_t<std::is_base_of_v<StoredObject, T>, int> = 0>
  StoredValue(std::shared_ptr<T> object) : v(std::shared_ptr<StoredObject>(std::move(object))) {}  // NOLINT

  const json::Value *leaf() const { return std::get_if<json::Value>(&v); }
  std::shared_ptr<StoredDict> dict() const;
  std::shared_ptr<StoredObject> object() const;
  // A deep JSON copy (objects through their to_json).
  json::Value to_json() const;
  bool operator==(const StoredValue &other) const;
};

// A map key: text, or an integer standing for its decimal text.
struct DictKey {
  std::string text;
  DictKey(std::string s) : text(std::move(s)) {}             // NOLINT
  DictKey(std::string_view s) : text(s) {}                   // NOLINT
  DictKey(const char *s) : text(s) {}                        // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  DictKey(I i) : text(std::to_string(i)) {}                  // NOLINT
};

class StoredDict {
  struct Private {};

 public:
  // A detached map; it joins a document when stored into one of its maps.
  static std::shared_ptr<StoredDict> create();
  // A map of `document` at `path`, filled from `data` (entries converted as on set).
  // Loading: nothing is marked modified.
  static std::shared_ptr<StoredDict> create(json::Object data, std::shared_ptr<DocumentState> document,
                                            std::vector<std::string> path);
  // A detached map holding `entries`, stored in one step (many objects at once); of
  // entries with equal keys the last one stays.
  static std::shared_ptr<StoredDict> create(std::vector<std::pair<std::string, StoredValue>> entries);
  // For create() only.
  StoredDict(Private, std::shared_ptr<DocumentState> document, std::vector<std::string> path);

  // Stores `value`: a plain map goes through the document's conversion hook and then
  // becomes a tracked StoredDict unless its key stays plain (the hook may itself return a
  // StoredDict, which joins the document at this key); a StoredDict or StoredObject joins
  // this document. Storing an equal value changes nothing and marks nothing.
  void set(const DictKey &key, StoredValue value);
  // A copy of the entry, or nothing.
  std::optional<StoredValue> get(const DictKey &key) const;
  // The entry as JSON, or `default_value` when absent.
  json::Value get(const DictKey &key, json::Value default_value) const;
  // The nested map or object under key, or nullptr.
  std::shared_ptr<StoredDict> get_dict(const DictKey &key) const;
  template <class T>
  std::shared_ptr<T> get_object(const DictKey &key) const {
    auto entry = get(key);
    return entry ? std::dynamic_pointer_cast<T>(entry->object()) : nullptr;
  }
  bool contains(const DictKey &key) const;
  // Whether an entry was removed.
  bool erase(const DictKey &key);
  // Removes and returns the entry; throws std::out_of_range when absent.
  StoredValue pop(const DictKey &key);
  StoredValue pop(const DictKey &key, StoredValue default_value);
  // Removes every entry (marks the document when there was one). Handles to this map
  // stay valid.
  void clear();
  size_t size() const;
  std::vector<std::string> keys() const;
  // Runs `fn` on each entry under the document lock; `fn` must not keep references nor
  // change this map.
  void for_each(const std::function<void(const std::string &key, const StoredValue &value)> &fn) const;
  json::Value to_json() const;
  // Appends json::dump(to_json()) with the document's options (4-space indent, sorted
  // keys, ASCII only) as if this map stood `level` levels deep, without building the
  // JSON value first.
  void dump_to(std::string &out, int level) const;

  std::vector<std::string> path() const;
  std::shared_ptr<DocumentState> document() const;

 private:
  // Joins `document` at `path`, with every nested map and object.
  void attach(const std::shared_ptr<DocumentState> &document, std::vector<std::string> path);
  void mark_modified() const;
  // What storing `value` under `key` keeps: a plain map converted and tracked, a map or
  // object joined to this document.
  StoredValue adopt(const std::string &key, StoredValue value);
  // Stores the entries of `data` with adopt(), marking nothing (loading).
  void fill(json::Object data);
  // Inserts or replaces; O(1) when keys come in order, as they do from the file.
  void insert_in_order(std::string key, StoredValue value);
  // dump_to with the lock held.
  void write(std::string &out, int level) const;

  std::shared_ptr<DocumentState> doc_;  // never null: a detached map has its own state
  std::vector<std::string> path_;
  std::map<std::string, StoredValue> entries_;  // sorted, as the file is written
};

// Base of records kept in the document as objects. Subclasses list their attributes in
// attributes() and change them through set_attr(), which marks the document modified.
class StoredObject {
 public:
  virtual ~StoredObject() = default;
  // Every attribute; names starting with '_' are private to the program.
  virtual json::Object attributes() const = 0;
  // The attributes without the private ones.
  virtual json::Value to_json() const;

  void attach(std::shared_ptr<DocumentState> document);
  std::shared_ptr<DocumentState> document() const;

 protected:
  template <class T, class U>
  void set_attr(T &field, U &&value) {
    field = std::forward<U>(value);
    mark_modified();
  }
  void mark_modified() const;

 private:
  mutable std::mutex doc_mutex_;  // guards doc_ only; the flag takes the document lock
  std::shared_ptr<DocumentState> doc_;
};

// Encoding of program values into the document's JSON, also used for exported files.
namespace my_encoder {

template <class T>
concept Serializable = requires(const T &t) {
  { t.serialize() } -> std::convertible_to<std::string>;
};
template <class T>
concept LegacyTuple = requires(const T &t) {
  { t.to_legacy_tuple() } -> std::convertible_to<json::Value>;
};
template <class T>
concept HasToJson = requires(const T &t) {
  { t.to_json() } -> std::convertible_to<json::Value>;
};
template <class T>
concept HasToString = requires(const T &t) {
  { t.to_string() } -> std::convertible_to<std::string>;
};

// ISO 8601 with a space between date and time, cut to milliseconds (UTC).
std::string encode_time(std::chrono::system_clock::time_point t);

inline json::Value encode(const json::Value &v) { return v; }
inline json::Value encode(const Bytes &b) { return bh2u(b); }
inline json::Value encode(const Decimal &d) { return d.to_string(); }
inline json::Value encode(std::chrono::system_clock::time_point t) { return encode_time(t); }

template <class T>
json::Value encode(const T &value);

template <class T>
json::Value encode(const std::set<T> &s) {
  json::Array out;
  out.reserve(s.size());
  for (const auto &item : s) out.push_back(encode(item));
  return out;
}

// Transactions give their serialize() text, outputs their legacy triple, amounts and
// decimals their text, everything else with to_json() what that returns.
template <class T>
json::Value encode(const T &value) {
  if constexpr (std::is_constructible_v<json::Value, const T &>) {
    return json::Value(value);
  } else if constexpr (Serializable<T>) {
    return std::string(value.serialize());
  } else if constexpr (LegacyTuple<T>) {
    return value.to_legacy_tuple();
  } else if constexpr (HasToJson<T>) {
    return value.to_json();
  } else if constexpr (HasToString<T>) {
    return std::string(value.to_string());
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
    return {};
  }
}

}  // namespace my_encoder

class JsonDB {
 public:
  // Parses `text` (empty: an empty document) into the root map.
  explicit JsonDB(std::string_view text = {},
                  std::function<bool(std::string_view key)> keeps_plain_map = {},
                  std::function<StoredValue(std::string_view key, json::Value value)> convert = {});
  virtual ~JsonDB() = default;
  JsonDB(const JsonDB &) = delete;
  JsonDB &operator=(const JsonDB &) = delete;

  // The value stored under key, or `default_value` when absent or null.
  json::Value get(const DictKey &key, json::Value default_value = {}) const;
  // Replaces a top-level entry with a copy of `value`; null removes it. Returns whether
  // anything changed. Marks the document modified in every case.
  bool put(const DictKey &key, const StoredValue &value);
  // The document text: 4-space indent, sorted keys, ASCII only.
  std::string dump() const;

  void set_modified(bool flag) { doc_->set_modified(flag); }
  bool modified() const;

  // Hands dump() to the storage when the document changed; refused (logged) on a thread
  // that may not write.
  void write(WalletStorage &storage);

  const std::shared_ptr<StoredDict> &data() const { return data_; }
  std::recursive_mutex &lock() const { return doc_->lock; }
  const std::shared_ptr<DocumentState> &document() const { return doc_; }

 protected:
  // Replaces the root map with `root` (loading, not a change: the modified flag is kept).
  // Without `convert_values` the conversion hook is left out, for a document that is not
  // in its current form yet. Handles to the old root's maps no longer reach the document.
  void install_root(json::Object root, bool convert_values);

 private:
  std::shared_ptr<DocumentState> doc_;
  std::shared_ptr<StoredDict> data_;
  mutable size_t last_dump_size_ = 0;  // guarded by the lock; room made for the next dump
};

}  // namespace halvoren
