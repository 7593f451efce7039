// The program's JSON value: integers kept exactly (also past 64 bits), fractional
// numbers kept as their exact decimal text ("1.10" stays 1.10), object members in
// insertion order. Reading and writing are fast enough for wallet files of tens of
// megabytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/decimal.h"

namespace halvoren::json {

class Value;

// Thrown by parse() on text that is not JSON, and by the typed accessors of Value
// when the value has another type.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Array = std::vector<Value>;

// Members in insertion order; lookups by key are hashed once an object grows.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object &other);
  Object(Object &&other) noexcept;
  Object &operator=(const Object &other);
  Object &operator=(Object &&other) noexcept;
  ~Object();

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value *find(std::string_view key) const;
  Value *find(std::string_view key);
  // Throws JsonError when the key is missing.
  const Value &at(std::string_view key) const;
  Value &at(std::string_view key);
  // Inserts a null member at the end when the key is missing.
  Value &operator[](std::string_view key);
  // Replaces the value of an existing key in place, or appends.
  void set(std::string_view key, Value value);
  // Returns whether a member was removed.
  bool erase(std::string_view key);
  void clear();
  void reserve(size_t n) { members_.reserve(n); }

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

  // Same members with equal values, in any order.
  bool operator==(const Object &other) const;

 private:
  struct Index;
  size_t position(std::string_view key) const;  // size() when missing
  void rebuild_index() const;
  std::vector<Member> members_;
  mutable std::unique_ptr<Index> index_;
};

class Value {
 public:
  enum class Type { Null, Bool, Int, BigInt, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}                                      // NOLINT
  Value(bool b) : data_(b) {}                                   // NOLINT
  Value(int i) : data_(int64_t{i}) {}                           // NOLINT
  Value(long i) : data_(int64_t{i}) {}                          // NOLINT
  Value(long long i) : data_(int64_t{i}) {}                     // NOLINT
  Value(unsigned i) : data_(int64_t{i}) {}                      // NOLINT
  Value(unsigned long i);                                       // NOLINT
  Value(unsigned long long i);                                  // NOLINT
  Value(const char *s) : data_(std::string(s)) {}               // NOLINT
  Value(std::string s) : data_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}          // NOLINT
  Value(Array a) : data_(std::move(a)) {}                       // NOLINT
  Value(Object o) : data_(std::move(o)) {}                      // NOLINT
  // A decimal is written in its to-scientific-string form; whole values with exponent 0
  // become integers, everything else a fractional number (NaN and infinities: text).
  Value(const Decimal &d);                                      // NOLINT
  Value(double) = delete;  // never a binary floating-point value: use Decimal
  Value(float) = delete;

  // An integer given as decimal digits (optionally "-"), of any size.
  static Value integer_text(std::string_view digits);
  // A number given as JSON number text ("1.10", "1e-8"), kept as written.
  static Value number_text(std::string_view text);

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_int() const { return type() == Type::Int; }  // integer that fits int64
  bool is_integer() const { return type() == Type::Int || type() == Type::BigInt; }
  bool is_number() const { return is_integer() || type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Typed access; JsonError on another type.
  bool as_bool() const;
  int64_t as_int() const;
  const std::string &as_string() const;
  std::string &as_string();
  const Array &as_array() const;
  Array &as_array();
  const Object &as_object() const;
  Object &as_object();
  // Any number as an exact decimal (JsonError for other types or a value too large).
  Decimal as_decimal() const;
  // The number exactly as it will be written ("7", "-12345678901234567890123", "1.10").
  std::string number_text() const;

  // Object access (the value becomes an object when null).
  Value &operator[](std::string_view key);
  const Value &at(std::string_view key) const;
  // Member or nullptr (also when this is not an object).
  const Value *find(std::string_view key) const;
  Value *find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Array access.
  Value &operator[](size_t i);
  const Value &at(size_t i) const;
  void push_back(Value v);
  size_t size() const;  // members or elements; 0 otherwise

  // Python-like truth: null, false, 0, "", [] and {} are false.
  bool truthy() const;

  // Structural equality; numbers compare by value (1.10 == 1.1, 1 == 1.0).
  bool operator==(const Value &other) const;

 private:
  struct BigInt { std::string digits; };
  struct Number { std::string text; };
  std::variant<std::nullptr_t, bool, int64_t, BigInt, Number, std::string, Array, Object> data_ = nullptr;
};

struct DumpOptions {
  int indent = -1;           // < 0: one line
  bool sort_keys = false;
  bool compact = false;      // one-line separators "," and ":" instead of ", " and ": "
  bool ensure_ascii = false; // escape every non-ASCII character as \uXXXX
  bool fractions_as_text = false;  // fractional numbers written as quoted text ("1.5")
};

// Parses one JSON text (surrounding white space allowed). Throws JsonError with a
// short reason on anything else; nesting deeper than 1024 levels is refused.
Value parse(std::string_view text);
// The same, with no exception.
std::optional<Value> try_parse(std::string_view text);

std::string dump(const Value &value, const DumpOptions &options = {});
// Quoted JSON string (used for error representations too).
std::string quote(std::string_view text, bool ensure_ascii = false);

}  // namespace halvoren::json
