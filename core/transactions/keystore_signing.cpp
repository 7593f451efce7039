#include "core/transactions/keystore_signing.h"

#include <algorithm>

namespace halvoren {

KeystoreSigningView::KeystoreSigningView(PartialTransaction &tx) : tx_(tx) {
  inputs_.reserve(tx.num_inputs());
  for (size_t i = 0; i < tx.num_inputs(); ++i) inputs_.emplace_back(tx, i);
}

std::vector<std::pair<Bytes, KeyOriginInfo>> KeystoreSigningView::Input::bip32_paths() const {
  const PartialTxInput &in = tx_->inputs().at(idx_);
  std::vector<std::pair<Bytes, KeyOriginInfo>> out;
  // In the input's key order first (keys without a path, such as imported keys, with an
  // empty origin), then any other keys with paths.
  for (const Bytes &pk : in.pubkeys) {
    auto it = in.bip32_paths.find(pk);
    if (it != in.bip32_paths.end()) {
      out.push_back({pk, KeyOriginInfo{it->second.first, it->second.second}});
    } else {
      out.push_back({pk, KeyOriginInfo{}});
    }
  }
  for (const auto &[pk, origin] : in.bip32_paths)
    if (std::find(in.pubkeys.begin(), in.pubkeys.end(), pk) == in.pubkeys.end())
      out.push_back({pk, KeyOriginInfo{origin.first, origin.second}});
  return out;
}

void KeystoreSigningView::add_signature(size_t i, const Bytes &pubkey, const Bytes &der_sig) {
  Bytes sig = der_sig;
  sig.push_back(static_cast<uint8_t>(SIGHASH_ALL));
  tx_.add_signature_to_txin(i, bh2u(pubkey), bh2u(sig));
}

}  // namespace halvoren
