/*
 * Loads and copies keystores by round-tripping them through a one-key JSON document that
 * load_keystore reads, and converts between JSON lists and string vectors.
 */
#include "core/wallet/wallet_internal.h"

namespace halvoren::wallet_detail {

std::unique_ptr<KeyStore> load_named_keystore(const WalletDB &db, const std::string &name) {
  json::Object doc;
  // load_keystore takes a document and a key, so the record is wrapped under its own name.
  doc.set(name, db.get(name));
  return load_keystore(doc, name);
}

std::unique_ptr<KeyStore> copy_keystore(const KeyStore &ks) {
  json::Object doc;
  // Dumping and reloading yields an object that shares no state with ks.
  doc.set("k", ks.dump());
  return load_keystore(doc, "k");
}

std::vector<std::string> string_list(const json::Value &value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // Items that are not strings are skipped, e.g. ["a", 1, "b"] gives {"a", "b"}.
  for (const auto &item : value.as_array())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

json::Array to_json_list(const std::vector<std::string> &items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto &item : items) out.push_back(item);
  return out;
}

}  // namespace halvoren::wallet_detail
