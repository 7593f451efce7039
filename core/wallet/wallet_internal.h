// Small helpers the wallet's source files share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/foundations/json.h"
#include "core/keys/keystore.h"
#include "core/wallet/wallet_db.h"

namespace halvoren::wallet_detail {

// The keystore record stored under `name`, loaded. Throws WalletFileException.
std::unique_ptr<KeyStore> load_named_keystore(const WalletDB &db, const std::string &name);
// An independent keystore with the same record (for changes that must not touch the
// original until they all succeeded).
std::unique_ptr<KeyStore> copy_keystore(const KeyStore &ks);
// The texts of a JSON list; anything else is empty.
std::vector<std::string> string_list(const json::Value &value);
json::Array to_json_list(const std::vector<std::string> &items);
// The derivation suffix of a deterministic address.
inline Bip32Path suffix_of(const AddressIndex &index) {
  return {index.for_change ? 1u : 0u, static_cast<uint32_t>(index.n)};
}

}  // namespace halvoren::wallet_detail
