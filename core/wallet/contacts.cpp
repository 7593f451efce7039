/*
 * Keeps the wallet's contact map in memory and writes the whole map back through save after every
 * set, remove and import. On load it reads the "contacts" entry of the wallet document and turns
 * old name-keyed address entries into address-keyed ones. resolve turns user text into an address
 * by trying, in order, a literal address, an entry keyed by that text, a unique contact name and
 * finally an alias lookup through the resolver it is given. import_file and export_file move the
 * map to and from standalone JSON files; an import only adds or replaces entries and never deletes
 * any.
 */
#include "core/wallet/contacts.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/errors.h"
#include "core/foundations/quoted.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

// Cap handed to read_file, so a larger import file is refused rather than read whole: 10 * 1024 *
// 1024 bytes.
constexpr size_t kMaxContactsFile = 10 * 1024 * 1024;

// [type, value] of an entry, when it has that shape.
std::optional<std::pair<std::string, std::string>> entry_parts(const json::Value &entry) {
  // ["address", "Bob"] passes; ["address"], an object or a non-text member yields nullopt, and
  // every caller then skips the entry instead of throwing.
  if (!entry.is_array() || entry.size() != 2) return std::nullopt;
  const json::Value &type = entry.at(size_t{0});
  const json::Value &value = entry.at(size_t{1});
  if (!type.is_string() || !value.is_string()) return std::nullopt;
  return std::pair{type.as_string(), value.as_string()};
}

// Builds the two-element [type, value] array that entry_parts reads back.
json::Value make_entry(const std::string &type, const std::string &value) {
  json::Array entry;
  entry.emplace_back(type);
  entry.emplace_back(value);
  return json::Value(std::move(entry));
}

// Whether `key` can be an alias at all: "name@domain" or "domain.tld", only the characters
// of DNS names. Anything else (a mistyped address, a name that
// is no contact) is never sent to DNS.
bool may_be_alias(const std::string &key) {
  // A key without '.' or '@', such as "Bob", is refused here and is never looked up; keys longer
  // than 253 characters are refused too.
  if (key.empty() || key.size() > 253 || key.find_first_of(".@") == std::string::npos) return false;
  if (std::count(key.begin(), key.end(), '@') > 1) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return key.front() != '.' && key.back() != '.' && key.front() != '@' && key.back() != '@';
}

}  // namespace

Contacts::Contacts(Abstract_Wallet &wallet) : wallet_(wallet) {
  // A wallet without "contacts" gets an empty object, and a stored value that is not an object
  // leaves entries_ empty, so both start with an empty book.
  json::Value stored = wallet.db().get("contacts", json::Object{});
  if (!stored.is_object()) return;
  for (const auto &[key, entry] : stored.as_object()) {
    // For example, the old {"Bob": ["address", A]} becomes {A: ["address", "Bob"]} when A is an
    // address; entries of any other type or shape are kept exactly as stored.
    const auto parts = entry_parts(entry);
    // The older form kept the name as the key and the address as the value.
    if (parts && parts->first == "address" && !is_address(key) && is_address(parts->second))
      entries_.set(parts->second, make_entry("address", key));
    else
      entries_.set(key, entry);
  }
}

// The map goes into the wallet document first and save_db then persists that document, so each
// change reaches the file before the calling method returns.
void Contacts::save() {
  wallet_.db().put("contacts", json::Value(entries_));
  wallet_.save_db();
}

void Contacts::set(const std::string &key, const std::string &type, const std::string &value) {
  // Only "address" entries must be keyed by an address, and entries of other types take any key;
  // when this throws, neither the map nor the file changes.
  if (type == "address" && !is_address(key)) throw HalvorenError("Invalid Zuno address: " + halvoren::quoted(key));
  entries_.set(key, make_entry(type, value));
  save();
}

bool Contacts::remove(const std::string &key) {
  // An absent key returns false without writing anything.
  if (!entries_.erase(key)) return false;
  save();
  return true;
}

// Because the cases are tried in a fixed order, an address beats a contact entry, a contact beats
// a name match, and the network is consulted only after all of them fail.
json::Object Contacts::resolve(const std::string &key, AliasResolver *resolver) const {
  json::Object out;
  if (is_address(key)) {
    out.set("address", key);
    out.set("type", "address");
    return out;
  }
  // Matches an entry keyed by the text itself whose value is an address; an entry of another type
  // falls through to the name search.
  if (const json::Value *entry = entries_.find(key)) {
    const auto parts = entry_parts(*entry);
    if (parts && parts->first == "address" && is_address(parts->second)) {
      out.set("address", parts->second);
      out.set("type", "contact");
      return out;
    }
  }
  // Address contacts are keyed by their address: find one by its name.
  const std::string *found = nullptr;
  // The scan always covers every entry so that duplicates are caught: two address contacts both
  // named "Bob" throw "ambiguous" even though the first one was already found.
  for (const auto &[address, entry] : entries_) {
    const auto parts = entry_parts(entry);
    if (!parts || parts->first != "address" || parts->second != key || !is_address(address)) continue;
    if (found) throw HalvorenError("Contact name is ambiguous: " + halvoren::quoted(key));
    found = &address;
  }
  if (found) {
    out.set("address", *found);
    out.set("name", key);
    out.set("type", "contact");
    return out;
  }
  // Without a resolver, or for a key that cannot be an alias, there is no lookup and the call ends
  // in the throw below; a failed lookup also ends there.
  if (resolver && may_be_alias(key)) {
    if (std::optional<ResolvedAlias> alias = resolver->resolve_alias(key)) {
      out.set("address", alias->address);
      out.set("name", alias->name);
      out.set("type", "openalias");
      out.set("validated", alias->validated);
      return out;
    }
  }
  throw HalvorenError("Invalid Zuno address or alias: " + halvoren::quoted(key));
}

size_t Contacts::import_file(const std::filesystem::path &path) {
  std::string text;
  try {
    // System errors, including the size cap, are rethrown as HalvorenError with the operating
    // system's message.
    text = read_file(path, kMaxContactsFile);
  } catch (const std::system_error &e) {
    throw HalvorenError("Cannot read the contacts file " + path.string() + ": " + e.code().message());
  }
  std::optional<json::Value> data = json::try_parse(text);
  // A top-level "contacts" key is always taken as a wrapper and unwrapped, so both a bare map and
  // a wallet-like document can be imported.
  if (data && data->is_object())
    if (const json::Value *inner = data->as_object().find("contacts")) data = *inner;
  if (!data || !data->is_object()) throw HalvorenError("Not a contacts file: " + path.string());
  size_t taken = 0;
  for (const auto &[key, entry] : data->as_object()) {
    const auto parts = entry_parts(entry);
    // Entries of other types, old name-keyed entries and malformed entries are dropped silently
    // and are not counted.
    if (!parts || parts->first != "address" || !is_address(key)) continue;
    // An existing entry for the same address is replaced and still counted, so the return value
    // can exceed the number of new contacts.
    entries_.set(key, make_entry("address", parts->second));
    ++taken;
  }
  // The map is saved even when nothing was taken.
  save();
  return taken;
}

void Contacts::export_file(const std::filesystem::path &path) const {
  try {
    // Sorted keys and a four-space indent make the output the same for the same map; the file gets
    // mode 0644 and a trailing newline.
    write_file_atomically(path, json::dump(json::Value(entries_), {.indent = 4, .sort_keys = true}) + "\n", 0644);
  } catch (const std::system_error &e) {
    throw HalvorenError("Cannot write the contacts file " + path.string() + ": " + e.code().message());
  }
}

}  // namespace halvoren
