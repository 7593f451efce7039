#include "core/foundations/json.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace halvoren::json {

// ---------------------------------------------------------------------------
// Object

namespace {
constexpr size_t kIndexThreshold = 8;  // linear search below this many members

struct StringViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// Keys point into members_' strings; rebuilt whenever members move or are erased.
struct Object::Index {
  std::unordered_map<std::string_view, size_t, StringViewHash, std::equal_to<>> positions;
};

Object::Object() = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto &m : members) set(m.first, m.second);
}

Object::Object(const Object &other) : members_(other.members_) {}
Object::Object(Object &&other) noexcept : members_(std::move(other.members_)), index_(std::move(other.index_)) {}

Object &Object::operator=(const Object &other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
  }
  return *this;
}

Object &Object::operator=(Object &&other) noexcept {
  members_ = std::move(other.members_);
  index_ = std::move(other.index_);
  return *this;
}

void Object::rebuild_index() const {
  if (!index_) index_ = std::make_unique<Index>();
  index_->positions.clear();
  index_->positions.reserve(members_.size() * 2);
  for (size_t i = 0; i < members_.size(); ++i) index_->positions.emplace(members_[i].first, i);
}

size_t Object::position(std::string_view key) const {
  if (members_.size() < kIndexThreshold) {
    for (size_t i = 0; i < members_.size(); ++i)
      if (members_[i].first == key) return i;
    return members_.size();
  }
  if (!index_ || index_->positions.size() != members_.size()) rebuild_index();
  auto it = index_->positions.find(key);
  return it == index_->positions.end() ? members_.size() : it->second;
}

const Value *Object::find(std::string_view key) const {
  size_t i = position(key);
  return i == members_.size() ? nullptr : &members_[i].second;
}

Value *Object::find(std::string_view key) {
  size_t i = position(key);
  return i == members_.size() ? nullptr : &members_[i].second;
}

const Value &Object::at(std::string_view key) const {
  if (const Value *v = find(key)) return *v;
  throw JsonError("missing key: " + std::string(key));
}

Value &Object::at(std::string_view key) {
  if (Value *v = find(key)) return *v;
  throw JsonError("missing key: " + std::string(key));
}

Value &Object::operator[](std::string_view key) {
  size_t i = position(key);
  if (i != members_.size()) return members_[i].second;
  set(key, Value());
  return members_.back().second;
}

void Object::set(std::string_view key, Value value) {
  size_t i = position(key);
  if (i != members_.size()) {
    members_[i].second = std::move(value);
    return;
  }
  bool moved = members_.size() == members_.capacity();
  members_.emplace_back(std::string(key), std::move(value));
  if (!index_) return;
  // A reallocation moves the key strings the index points into (short strings live inline).
  if (moved) index_->positions.clear();
  else index_->positions.emplace(members_.back().first, members_.size() - 1);
}

bool Object::erase(std::string_view key) {
  size_t i = position(key);
  if (i == members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  if (index_) index_->positions.clear();
  return true;
}

void Object::clear() {
  members_.clear();
  index_.reset();
}

bool Object::operator==(const Object &other) const {
  if (size() != other.size()) return false;
  for (const auto &[key, value] : members_) {
    const Value *o = other.find(key);
    if (!o || !(*o == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

namespace {

bool is_integer_text(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  if (s[i] == '0' && s.size() > i + 1) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_text(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&]() {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

const char *type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int:
    case Value::Type::BigInt: return "integer";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "?";
}

[[noreturn]] void type_error(const char *wanted, Value::Type got) {
  throw JsonError(std::string("expected ") + wanted + ", got " + type_name(got));
}

}  // namespace

Value::Value(unsigned long i) {
  if (i <= static_cast<unsigned long>(INT64_MAX)) data_ = static_cast<int64_t>(i);
  else data_ = BigInt{std::to_string(i)};
}

Value::Value(unsigned long long i) {
  if (i <= static_cast<unsigned long long>(INT64_MAX)) data_ = static_cast<int64_t>(i);
  else data_ = BigInt{std::to_string(i)};
}

Value::Value(const Decimal &d) {
  if (!d.is_finite()) {
    data_ = d.to_string();
  } else if (d.exponent() == 0) {
    *this = integer_text(d.to_string());
  } else {
    data_ = Number{d.to_string()};
  }
}

Value Value::integer_text(std::string_view digits) {
  if (!is_integer_text(digits)) throw JsonError("not an integer: " + std::string(digits));
  Value v;
  int64_t small = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), small);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) v.data_ = small;
  else v.data_ = BigInt{std::string(digits)};
  return v;
}

Value Value::number_text(std::string_view text) {
  if (!is_number_text(text)) throw JsonError("not a number: " + std::string(text));
  if (text.find_first_of(".eE") == std::string_view::npos) return integer_text(text);
  Value v;
  v.data_ = Number{std::string(text)};
  return v;
}

Value::Type Value::type() const { return static_cast<Type>(data_.index()); }

bool Value::as_bool() const {
  if (auto *b = std::get_if<bool>(&data_)) return *b;
  type_error("bool", type());
}

int64_t Value::as_int() const {
  if (auto *i = std::get_if<int64_t>(&data_)) return *i;
  if (is_integer()) throw JsonError("integer out of range");
  type_error("integer", type());
}

const std::string &Value::as_string() const {
  if (auto *s = std::get_if<std::string>(&data_)) return *s;
  type_error("string", type());
}

std::string &Value::as_string() {
  if (auto *s = std::get_if<std::string>(&data_)) return *s;
  type_error("string", type());
}

const Array &Value::as_array() const {
  if (auto *a = std::get_if<Array>(&data_)) return *a;
  type_error("array", type());
}

Array &Value::as_array() {
  if (auto *a = std::get_if<Array>(&data_)) return *a;
  type_error("array", type());
}

const Object &Value::as_object() const {
  if (auto *o = std::get_if<Object>(&data_)) return *o;
  type_error("object", type());
}

Object &Value::as_object() {
  if (auto *o = std::get_if<Object>(&data_)) return *o;
  type_error("object", type());
}

std::string Value::number_text() const {
  switch (type()) {
    case Type::Int: return std::to_string(std::get<int64_t>(data_));
    case Type::BigInt: return std::get<BigInt>(data_).digits;
    case Type::Number: return std::get<Number>(data_).text;
    default: type_error("number", type());
  }
}

Decimal Value::as_decimal() const {
  if (auto *i = std::get_if<int64_t>(&data_)) return Decimal(*i, 0);
  std::string text = number_text();
  try {
    return Decimal::from_string(text);
  } catch (const std::exception &e) {
    throw JsonError("number out of range: " + text);
  }
}

Value &Value::operator[](std::string_view key) {
  if (is_null()) data_ = Object();
  return as_object()[key];
}

const Value &Value::at(std::string_view key) const { return as_object().at(key); }

const Value *Value::find(std::string_view key) const {
  auto *o = std::get_if<Object>(&data_);
  return o ? o->find(key) : nullptr;
}

Value *Value::find(std::string_view key) {
  auto *o = std::get_if<Object>(&data_);
  return o ? o->find(key) : nullptr;
}

Value &Value::operator[](size_t i) {
  Array &a = as_array();
  if (i >= a.size()) throw JsonError("index out of range");
  return a[i];
}

const Value &Value::at(size_t i) const {
  const Array &a = as_array();
  if (i >= a.size()) throw JsonError("index out of range");
  return a[i];
}

void Value::push_back(Value v) {
  if (is_null()) data_ = Array();
  as_array().push_back(std::move(v));
}

size_t Value::size() const {
  if (auto *a = std::get_if<Array>(&data_)) return a->size();
  if (auto *o = std::get_if<Object>(&data_)) return o->size();
  return 0;
}

bool Value::truthy() const {
  switch (type()) {
    case Type::Null: return false;
    case Type::Bool: return std::get<bool>(data_);
    case Type::Int: return std::get<int64_t>(data_) != 0;
    case Type::BigInt: return true;  // never zero: zero fits int64
    case Type::Number: {
      auto d = Decimal::parse(std::get<Number>(data_).text);
      return !d || !d->is_zero();
    }
    case Type::String: return !std::get<std::string>(data_).empty();
    case Type::Array: return !std::get<Array>(data_).empty();
    case Type::Object: return !std::get<Object>(data_).empty();
  }
  return false;
}

bool Value::operator==(const Value &other) const {
  if (is_number() && other.is_number()) {
    if (is_int() && other.is_int()) return as_int() == other.as_int();
    if (type() == other.type() && number_text() == other.number_text()) return true;
    auto a = Decimal::parse(number_text()), b = Decimal::parse(other.number_text());
    return a && b && *a == *b;
  }
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Null: return true;
    case Type::Bool: return as_bool() == other.as_bool();
    case Type::String: return as_string() == other.as_string();
    case Type::Array: return as_array() == other.as_array();
    case Type::Object: return as_object() == other.as_object();
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

constexpr int kMaxDepth = 1024;

std::string_view trim_token(std::string_view raw) {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  return raw;
}

Value number_from_token(std::string_view raw) {
  std::string_view token = trim_token(raw);
  if (!is_number_text(token)) throw JsonError("invalid number");
  return Value::number_text(token);
}

Value convert(simdjson::ondemand::value v, int depth);

Value convert_object(simdjson::ondemand::object obj, int depth) {
  Object out;
  for (auto field : obj) {
    std::string_view key = field.unescaped_key();
    std::string key_copy(key);  // the key's buffer is reused by the next string
    out.set(key_copy, convert(field.value(), depth + 1));
  }
  return Value(std::move(out));
}

Value convert_array(simdjson::ondemand::array arr, int depth) {
  Array out;
  for (auto element : arr) out.push_back(convert(element.value(), depth + 1));
  return Value(std::move(out));
}

Value convert(simdjson::ondemand::value v, int depth) {
  if (depth > kMaxDepth) throw JsonError("nesting too deep");
  switch (v.type()) {
    case simdjson::ondemand::json_type::object: return convert_object(v.get_object(), depth);
    case simdjson::ondemand::json_type::array: return convert_array(v.get_array(), depth);
    case simdjson::ondemand::json_type::number: return number_from_token(v.raw_json_token());
    case simdjson::ondemand::json_type::string: return Value(std::string(std::string_view(v.get_string())));
    case simdjson::ondemand::json_type::boolean: return Value(bool(v.get_bool()));
    case simdjson::ondemand::json_type::null:
      if (!v.is_null()) throw JsonError("invalid literal");
      return Value();
  }
  throw JsonError("invalid value");
}

Value parse_document(std::string_view text) {
  // The parser is not thread-safe: one per thread, reused for speed.
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc = parser.iterate(padded);
  Value result;
  if (doc.is_scalar()) {
    switch (doc.type()) {
      case simdjson::ondemand::json_type::number: result = number_from_token(doc.raw_json_token()); break;
      case simdjson::ondemand::json_type::string: result = Value(std::string(std::string_view(doc.get_string()))); break;
      case simdjson::ondemand::json_type::boolean: result = Value(bool(doc.get_bool())); break;
      case simdjson::ondemand::json_type::null:
        if (!doc.is_null()) throw JsonError("invalid literal");
        break;
      default: throw JsonError("invalid value");
    }
  } else {
    switch (doc.type()) {
      case simdjson::ondemand::json_type::object: result = convert_object(doc.get_object(), 1); break;
      case simdjson::ondemand::json_type::array: result = convert_array(doc.get_array(), 1); break;
      default: throw JsonError("invalid value");
    }
    // Scalar getters refuse trailing content themselves; after a container the
    // iterator must have reached the end of the text.
    if (!doc.current_location().error()) throw JsonError("trailing data after the JSON value");
  }
  return result;
}

}  // namespace

Value parse(std::string_view text) {
  try {
    return parse_document(text);
  } catch (const simdjson::simdjson_error &e) {
    throw JsonError(std::string("invalid JSON: ") + simdjson::error_message(e.error()));
  }
}

std::optional<Value> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const JsonError &) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Writing

namespace {

void append_hex4(std::string &out, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Invalid bytes are taken as U+FFFD so that output stays valid JSON.
unsigned decode_utf8(std::string_view s, size_t &i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  unsigned cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
  if (extra == 0 || i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void append_quoted(std::string &out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain characters at once.
    size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || (ensure_ascii && c >= 0x80)) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; break;
      case '\\': out += "\\\\"; ++i; break;
      case '\n': out += "\\n"; ++i; break;
      case '\r': out += "\\r"; ++i; break;
      case '\t': out += "\\t"; ++i; break;
      case '\b': out += "\\b"; ++i; break;
      case '\f': out += "\\f"; ++i; break;
      default:
        if (c < 0x20) {
          append_hex4(out, c);
          ++i;
        } else {
          unsigned cp = decode_utf8(s, i);
          if (cp >= 0x10000) {
            cp -= 0x10000;
            append_hex4(out, 0xD800 + (cp >> 10));
            append_hex4(out, 0xDC00 + (cp & 0x3FF));
          } else {
            append_hex4(out, cp);
          }
        }
    }
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string &out, const DumpOptions &options) : out_(out), options_(options) {
    item_sep_ = options.indent >= 0 || options.compact ? "," : ", ";
    key_sep_ = options.compact ? ":" : ": ";
  }

  void write(const Value &v, int level) {
    switch (v.type()) {
      case Value::Type::Null: out_ += "null"; break;
      case Value::Type::Bool: out_ += v.as_bool() ? "true" : "false"; break;
      case Value::Type::Int: {
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out_.append(buf, static_cast<size_t>(ptr - buf));
        break;
      }
      case Value::Type::BigInt: out_ += v.number_text(); break;
      case Value::Type::Number:
        if (options_.fractions_as_text) append_quoted(out_, v.number_text(), false);
        else out_ += v.number_text();
        break;
      case Value::Type::String: append_quoted(out_, v.as_string(), options_.ensure_ascii); break;
      case Value::Type::Array: write_array(v.as_array(), level); break;
      case Value::Type::Object: write_object(v.as_object(), level); break;
    }
  }

 private:
  void newline(int level) {
    if (options_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(level), ' ');
  }

  void write_array(const Array &a, int level) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out_ += item_sep_;
      newline(level + 1);
      write(a[i], level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void write_object(const Object &o, int level) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    auto member = [&](size_t i, const std::string &key, const Value &value) {
      if (i) out_ += item_sep_;
      newline(level + 1);
      append_quoted(out_, key, options_.ensure_ascii);
      out_ += key_sep_;
      write(value, level + 1);
    };
    if (options_.sort_keys) {
      std::vector<const Object::Member *> sorted;
      sorted.reserve(o.size());
      for (const auto &m : o) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto *a, auto *b) { return a->first < b->first; });
      for (size_t i = 0; i < sorted.size(); ++i) member(i, sorted[i]->first, sorted[i]->second);
    } else {
      size_t i = 0;
      for (const auto &m : o) member(i++, m.first, m.second);
    }
    newline(level);
    out_ += '}';
  }

  std::string &out_;
  const DumpOptions &options_;
  const char *item_sep_;
  const char *key_sep_;
};

}  // namespace

std::string dump(const Value &value, const DumpOptions &options) {
  std::string out;
  Writer(out, options).write(value, 0);
  return out;
}

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ensure_ascii);
  return out;
}

}  // namespace halvoren::json
