#include "core/foundations/literal.h"

#include <cctype>

namespace halvoren {

namespace {

class LiteralReader {
 public:
  // Strict: a map key that JSON cannot name fails the whole text. Lenient: such an entry
  // is dropped, and the top-level entry that holds it is left out and listed.
  LiteralReader(std::string_view text, bool lenient) : s_(text), lenient_(lenient) {}

  std::optional<json::Value> read_all() {
    auto v = value(0);
    skip_space();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

  std::vector<std::string> take_skipped() { return std::move(skipped_); }

 private:
  void skip_space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    size_t end = pos_ + w.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    pos_ = end;
    return true;
  }

  std::optional<json::Value> value(int depth) {
    if (depth > 100) return std::nullopt;
    skip_space();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '[') return sequence(']', depth);
    if (c == '(') return sequence(')', depth);
    if (c == '{') return mapping(depth);
    if (c == '\'' || c == '"') return string();
    if (word("True") || word("true")) return json::Value(true);
    if (word("False") || word("false")) return json::Value(false);
    if (word("None") || word("null")) return json::Value();
    return number();
  }

  std::optional<json::Value> sequence(char close, int depth) {
    ++pos_;
    json::Array items;
    if (eat(close)) return json::Value(std::move(items));
    while (true) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
      if (eat(close)) return json::Value(std::move(items));
      if (!eat(',')) return std::nullopt;
      if (eat(close)) return json::Value(std::move(items));  // trailing comma
    }
  }

  std::optional<json::Value> mapping(int depth) {
    ++pos_;
    json::Object members;
    if (eat('}')) return json::Value(std::move(members));
    while (true) {
      size_t bad_before = bad_keys_;
      skip_space();
      size_t key_start = pos_;
      auto key = value(depth + 1);
      size_t key_end = pos_;
      if (!key || !eat(':')) return std::nullopt;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      std::optional<std::string> k = key_text(*key);
      if (!k) {
        if (!lenient_) return std::nullopt;
        ++bad_keys_;
      }
      if (bad_keys_ == bad_before) {
        members.set(*k, std::move(*v));
      } else if (depth == 0) {
        // A text key is named as it reads, any other by its written form.
        std::string_view written = s_.substr(key_start, key_end - key_start);
        skipped_.emplace_back(key->is_string() ? key->as_string() : std::string(written));
        bad_keys_ = bad_before;
      }
      if (eat('}')) return json::Value(std::move(members));
      if (!eat(',')) return std::nullopt;
      if (eat('}')) return json::Value(std::move(members));
    }
  }

  // The JSON name of a map key: texts as they are, numbers as their decimal text; in
  // lenient mode also True/False/None as "true"/"false"/"null", as a JSON writer names them.
  std::optional<std::string> key_text(const json::Value &key) const {
    if (key.is_string()) return key.as_string();
    if (key.is_number()) return key.number_text();
    if (!lenient_) return std::nullopt;
    if (key.is_bool()) return std::string(key.as_bool() ? "true" : "false");
    if (key.is_null()) return std::string("null");
    return std::nullopt;
  }

  std::optional<json::Value> string() {
    char quote = s_[pos_++];
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == quote) return json::Value(std::move(out));
      if (c == '\n') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': case '\'': case '"': out += e; break;
        default: out += '\\'; out += e;
      }
    }
    return std::nullopt;
  }

  std::optional<json::Value> number() {
    size_t start = pos_;
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))))
      ++pos_;
    std::string_view text = s_.substr(start, pos_ - start);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    auto d = Decimal::parse(text);
    if (!d || !d->is_finite()) return std::nullopt;
    bool fractional = text.find_first_of(".eE") != std::string_view::npos;
    if (!fractional) {
      try {
        return json::Value::integer_text(text);
      } catch (const json::JsonError &) {
        return std::nullopt;  // leading zeros and the like
      }
    }
    // Keep the written digits ("0.50" stays 0.50), in JSON's number form.
    std::string normal(text);
    if (normal[0] == '.' || (normal[0] == '-' && normal.size() > 1 && normal[1] == '.'))
      normal.insert(normal[0] == '-' ? 1 : 0, "0");
    if (normal.back() == '.') normal += '0';
    try {
      return json::Value::number_text(normal);
    } catch (const json::JsonError &) {
      return json::Value(*d);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool lenient_;
  size_t bad_keys_ = 0;               // unnamed keys met inside the current top-level entry
  std::vector<std::string> skipped_;  // written text of the top-level keys left out
};

}  // namespace

std::optional<json::Value> parse_literal(std::string_view text) { return LiteralReader(text, false).read_all(); }

std::optional<LenientLiteral> parse_literal_lenient(std::string_view text) {
  LiteralReader reader(text, true);
  auto v = reader.read_all();
  if (!v) return std::nullopt;
  return LenientLiteral{std::move(*v), reader.take_skipped()};
}

}  // namespace halvoren
