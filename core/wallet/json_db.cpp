#include "core/wallet/json_db.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/foundations/logging.h"
#include "core/wallet/wallet_storage.h"

namespace halvoren {

namespace {

Logger logger() { return get_logger("wallet.json_db.JsonDB"); }

thread_local bool t_may_write_db = true;

const json::DumpOptions kDocumentDump{.indent = 4, .sort_keys = true, .ensure_ascii = true};

std::vector<std::string> extended(const std::vector<std::string> &path, const std::string &key) {
  std::vector<std::string> out;
  out.reserve(path.size() + 1);
  out = path;
  out.push_back(key);
  return out;
}

}  // namespace

bool thread_may_write_db() { return t_may_write_db; }
void set_thread_may_write_db(bool may_write) { t_may_write_db = may_write; }

// ---- StoredValue

StoredValue::StoredValue(json::Value value) : v(std::move(value)) {}

std::shared_ptr<StoredDict> StoredValue::dict() const {
  const auto *d = std::get_if<std::shared_ptr<StoredDict>>(&v);
  return d ? *d : nullptr;
}

std::shared_ptr<StoredObject> StoredValue::object() const {
  const auto *o = std::get_if<std::shared_ptr<StoredObject>>(&v);
  return o ? *o : nullptr;
}

json::Value StoredValue::to_json() const {
  if (const auto *leaf = std::get_if<json::Value>(&v)) return *leaf;
  if (auto d = dict()) return d->to_json();
  if (auto o = object()) return o->to_json();
  return {};
}

bool StoredValue::operator==(const StoredValue &other) const {
  if (const auto *a = leaf()) {
    if (const auto *b = other.leaf()) return *a == *b;
  }
  if (v.index() == other.v.index()) {
    if (auto d = dict(); d && d == other.dict()) return true;
    if (auto o = object(); o && o == other.object()) return true;
  }
  return to_json() == other.to_json();
}

// ---- StoredDict

StoredDict::StoredDict(Private, std::shared_ptr<DocumentState> document, std::vector<std::string> path)
    : doc_(std::move(document)), path_(std::move(path)) {}

std::shared_ptr<StoredDict> StoredDict::create() {
  return std::make_shared<StoredDict>(Private{}, std::make_shared<DocumentState>(), std::vector<std::string>{});
}

std::shared_ptr<StoredDict> StoredDict::create(json::Object data, std::shared_ptr<DocumentState> document,
                                               std::vector<std::string> path) {
  if (!document) document = std::make_shared<DocumentState>();
  auto dict = std::make_shared<StoredDict>(Private{}, std::move(document), std::move(path));
  std::lock_guard guard(dict->doc_->lock);
  dict->fill(std::move(data));
  return dict;
}

std::shared_ptr<StoredDict> StoredDict::create(std::vector<std::pair<std::string, StoredValue>> entries) {
  auto dict = create();
  std::lock_guard guard(dict->doc_->lock);
  for (auto &[key, value] : entries) {
    StoredValue adopted = dict->adopt(key, std::move(value));
    dict->insert_in_order(std::move(key), std::move(adopted));
  }
  return dict;
}

std::vector<std::string> StoredDict::path() const {
  std::lock_guard guard(doc_->lock);
  return path_;
}

std::shared_ptr<DocumentState> StoredDict::document() const {
  std::lock_guard guard(doc_->lock);
  return doc_;
}

void StoredDict::mark_modified() const { doc_->modified = true; }

void StoredDict::attach(const std::shared_ptr<DocumentState> &document, std::vector<std::string> path) {
  doc_ = document;
  path_ = std::move(path);
  for (auto &[key, value] : entries_) {
    if (auto d = value.dict()) {
      d->attach(document, extended(path_, key));
    } else if (auto o = value.object()) {
      o->attach(document);
    }
  }
}

StoredValue StoredDict::adopt(const std::string &key, StoredValue value) {
  if (auto child = value.dict()) {
    if (child.get() == this) throw std::invalid_argument("a map cannot hold itself");
    // The child's own entries are read under its old lock, then it joins this document.
    std::shared_ptr<DocumentState> old = child->document();
    std::scoped_lock both(old->lock);
    child->attach(doc_, extended(path_, key));
    return value;
  }
  if (json::Value *leaf = std::get_if<json::Value>(&value.v); leaf && leaf->is_object()) {
    StoredValue converted = doc_->convert ? doc_->convert(key, std::move(*leaf)) : StoredValue(std::move(*leaf));
    json::Value *plain = std::get_if<json::Value>(&converted.v);
    const bool keep_plain = doc_->keeps_plain_map && doc_->keeps_plain_map(key);
    if (plain && plain->is_object() && !keep_plain) {
      auto child = std::make_shared<StoredDict>(Private{}, doc_, extended(path_, key));
      child->fill(std::move(plain->as_object()));
      return child;
    }
    if (auto d = converted.dict()) {
      // A map the hook built of its own objects: it was never shared, so no other lock.
      d->attach(doc_, extended(path_, key));
    } else if (auto o = converted.object()) {
      o->attach(doc_);
    }
    return converted;
  }
  if (auto o = value.object()) o->attach(doc_);
  return value;
}

void StoredDict::fill(json::Object data) {
  for (auto &[key, value] : data) {
    StoredValue adopted = adopt(key, StoredValue(std::move(value)));
    insert_in_order(std::move(key), std::move(adopted));
  }
}

void StoredDict::insert_in_order(std::string key, StoredValue value) {
  if (entries_.empty() || entries_.rbegin()->first < key) {
    entries_.emplace_hint(entries_.end(), std::move(key), std::move(value));
  } else {
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
}

void StoredDict::set(const DictKey &dict_key, StoredValue value) {
  std::shared_ptr<DocumentState> doc = document();
  std::lock_guard guard(doc->lock);
  const std::string &key = dict_key.text;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == value) return;
  value = adopt(key, std::move(value));
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace(key, std::move(value));
  }
  mark_modified();
}

std::optional<StoredValue> StoredDict::get(const DictKey &key) const {
  std::lock_guard guard(doc_->lock);
  auto it = entries_.find(key.text);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

json::Value StoredDict::get(const DictKey &key, json::Value default_value) const {
  std::lock_guard guard(doc_->lock);
  auto it = entries_.find(key.text);
  if (it == entries_.end()) return default_value;
  return it->second.to_json();
}

std::shared_ptr<StoredDict> StoredDict::get_dict(const DictKey &key) const {
  std::lock_guard guard(doc_->lock);
  auto it = entries_.find(key.text);
  return it == entries_.end() ? nullptr : it->second.dict();
}

bool StoredDict::contains(const DictKey &key) const {
  std::lock_guard guard(doc_->lock);
  return entries_.count(key.text) != 0;
}

bool StoredDict::erase(const DictKey &key) {
  std::lock_guard guard(doc_->lock);
  if (entries_.erase(key.text) == 0) return false;
  mark_modified();
  return true;
}

StoredValue StoredDict::pop(const DictKey &key) {
  std::lock_guard guard(doc_->lock);
  auto it = entries_.find(key.text);
  if (it == entries_.end()) throw std::out_of_range("no entry " + key.text);
  StoredValue out = std::move(it->second);
  entries_.erase(it);
  mark_modified();
  return out;
}

StoredValue StoredDict::pop(const DictKey &key, StoredValue default_value) {
  std::lock_guard guard(doc_->lock);
  auto it = entries_.find(key.text);
  if (it == entries_.end()) return default_value;
  StoredValue out = std::move(it->second);
  entries_.erase(it);
  mark_modified();
  return out;
}

void StoredDict::clear() {
  std::lock_guard guard(doc_->lock);
  if (entries_.empty()) return;
  entries_.clear();
  mark_modified();
}

size_t StoredDict::size() const {
  std::lock_guard guard(doc_->lock);
  return entries_.size();
}

std::vector<std::string> StoredDict::keys() const {
  std::lock_guard guard(doc_->lock);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto &[key, value] : entries_) out.push_back(key);
  return out;
}

void StoredDict::for_each(const std::function<void(const std::string &, const StoredValue &)> &fn) const {
  std::lock_guard guard(doc_->lock);
  for (const auto &[key, value] : entries_) fn(key, value);
}

json::Value StoredDict::to_json() const {
  std::lock_guard guard(doc_->lock);
  json::Object out;
  out.reserve(entries_.size());
  for (const auto &[key, value] : entries_) out.set(key, value.to_json());
  return out;
}

namespace {

void newline(std::string &out, int level) {
  out += '\n';
  out.append(4 * static_cast<size_t>(level), ' ');
}

// `value` as json::dump writes it inside a map `level` levels deep.
void write_value(std::string &out, const json::Value &value, int level) {
  if (value.is_string()) {
    out += json::quote(value.as_string(), kDocumentDump.ensure_ascii);
    return;
  }
  const std::string text = json::dump(value, kDocumentDump);
  // Each line after the first moves right by the depth; strings hold no raw newline.
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.append(text, start, nl - start);
    newline(out, level);
  }
  out.append(text, start, std::string::npos);
}

}  // namespace

void StoredDict::dump_to(std::string &out, int level) const {
  std::lock_guard guard(doc_->lock);
  write(out, level);
}

void StoredDict::write(std::string &out, int level) const {
  if (entries_.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto &[key, value] : entries_) {
    if (!first) out += ',';
    first = false;
    newline(out, level + 1);
    out += json::quote(key, kDocumentDump.ensure_ascii);
    out += ": ";
    if (auto d = value.dict()) {
      // A nested map of this document is under the lock already held.
      if (d->doc_ == doc_) {
        d->write(out, level + 1);
      } else {
        d->dump_to(out, level + 1);
      }
    } else if (const json::Value *leaf = value.leaf()) {
      write_value(out, *leaf, level + 1);
    } else {
      write_value(out, value.to_json(), level + 1);
    }
  }
  newline(out, level);
  out += '}';
}

// ---- StoredObject

json::Value StoredObject::to_json() const {
  json::Object out;
  for (const auto &[name, value] : attributes()) {
    if (!name.empty() && name[0] == '_') continue;
    out.set(name, value);
  }
  return out;
}

void StoredObject::attach(std::shared_ptr<DocumentState> document) {
  std::lock_guard guard(doc_mutex_);
  doc_ = std::move(document);
}

std::shared_ptr<DocumentState> StoredObject::document() const {
  std::lock_guard guard(doc_mutex_);
  return doc_;
}

void StoredObject::mark_modified() const {
  if (auto doc = document()) doc->set_modified(true);
}

// ---- my_encoder

namespace my_encoder {

std::string encode_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(rem));
  return std::string(buf, n) + frac;
}

}  // namespace my_encoder

// ---- JsonDB

JsonDB::JsonDB(std::string_view text, std::function<bool(std::string_view)> keeps_plain_map,
               std::function<StoredValue(std::string_view, json::Value)> convert)
    : doc_(std::make_shared<DocumentState>()) {
  doc_->keeps_plain_map = std::move(keeps_plain_map);
  doc_->convert = std::move(convert);
  json::Value root = text.empty() ? json::Value(json::Object{}) : json::parse(text);
  if (!root.is_object()) throw json::JsonError("wallet document is not a JSON object");
  data_ = StoredDict::create(std::move(root.as_object()), doc_, {});
}

void JsonDB::install_root(json::Object root, bool convert_values) {
  std::lock_guard guard(doc_->lock);
  auto convert = std::move(doc_->convert);
  if (convert_values) doc_->convert = convert;
  const bool was_modified = doc_->modified;
  std::shared_ptr<StoredDict> fresh;
  try {
    fresh = StoredDict::create(std::move(root), doc_, {});
  } catch (...) {
    doc_->convert = std::move(convert);
    doc_->modified = was_modified;
    throw;
  }
  doc_->convert = std::move(convert);
  data_ = std::move(fresh);
}

json::Value JsonDB::get(const DictKey &key, json::Value default_value) const {
  std::lock_guard guard(doc_->lock);
  json::Value value = data_->get(key, json::Value());
  return value.is_null() ? default_value : value;
}

bool JsonDB::put(const DictKey &key, const StoredValue &value) {
  std::lock_guard guard(doc_->lock);
  doc_->modified = true;
  json::Value encoded;
  try {
    encoded = value.to_json();
  } catch (const std::exception &e) {
    logger().error("json error: cannot save " + key.text + " (" + e.what() + ")");
    return false;
  }
  if (encoded.is_null()) return data_->erase(key);
  auto current = data_->get(key);
  if (current && current->to_json() == encoded) return false;
  // A deep copy: later changes to the caller's value do not reach the document.
  if (value.object()) {
    data_->set(key, value);
  } else {
    data_->set(key, StoredValue(std::move(encoded)));
  }
  return true;
}

std::string JsonDB::dump() const {
  std::lock_guard guard(doc_->lock);
  std::string out;
  // Saves repeat with about the same size: one allocation instead of a doubling series.
  out.reserve(last_dump_size_ + last_dump_size_ / 16);
  data_->dump_to(out, 0);
  last_dump_size_ = out.size();
  return out;
}

bool JsonDB::modified() const {
  std::lock_guard guard(doc_->lock);
  return doc_->modified;
}

void JsonDB::write(WalletStorage &storage) {
  std::lock_guard guard(doc_->lock);
  if (!thread_may_write_db()) {
    logger().warning("daemon thread cannot write db");
    return;
  }
  if (!doc_->modified) return;
  storage.write(dump());
  doc_->modified = false;
}

}  // namespace halvoren
