// The wallet's contact book: "contacts" in the wallet document, key -> [type, value].
// An address contact is stored as address -> ["address", name]; entries of the older
// form name -> ["address", address] are read as the newer one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/foundations/json.h"
#include "core/wallet/alias_resolver.h"

namespace halvoren {

class Abstract_Wallet;

class Contacts {
 public:
  // Reads the wallet's contacts. Changes are written to the wallet document and the
  // wallet file at once.
  explicit Contacts(Abstract_Wallet &wallet);

  const json::Object &entries() const { return entries_; }

  // Adds or replaces an entry. Throws HalvorenError "Invalid Zuno address: ..." for an
  // "address" entry whose key is not an address of the selected network.
  void set(const std::string &key, const std::string &type, const std::string &value);
  // Whether there was such an entry.
  bool remove(const std::string &key);

  // What `key` stands for:
  //   an address                           {"address", "type": "address"}
  //   an old-form entry of type "address"  {"address": its value, "type": "contact"}
  //   the name of exactly one address contact  {"address", "name", "type": "contact"}
  //   else, for a key shaped like an alias ("name@domain" or "domain.tld"), the alias
  //   looked up through `resolver` (none given: no lookup)
  //                                        {"address", "name", "type": "openalias", "validated"}
  // Throws HalvorenError "Invalid Zuno address or alias: '<key>'" when nothing matches,
  // and "Contact name is ambiguous: '<key>'" for a name several contacts carry.
  json::Object resolve(const std::string &key, AliasResolver *resolver) const;

  // Merges the address entries of a JSON file (the map itself, or an object holding it
  // under "contacts"): only entries whose key is an address and whose type is "address"
  // are kept. Returns how many were taken. Throws HalvorenError for a file that cannot be
  // read (at most 10 MB) or is not such JSON.
  size_t import_file(const std::filesystem::path &path);
  // Writes the map as JSON, atomically. Throws HalvorenError when it cannot.
  void export_file(const std::filesystem::path &path) const;

 private:
  void save();

  Abstract_Wallet &wallet_;
  json::Object entries_;
};

}  // namespace halvoren
