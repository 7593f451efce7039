// Signing transactions and messages with the wallet's keystores.
#include <algorithm>

#include "core/transactions/keystore_signing.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

// The keystore's own name for a derivation of a wallet address.
KeyDerivation derivation_of(const WalletAddressIndex &index) {
  if (auto *i = std::get_if<AddressIndex>(&index))
    return Bip32Path{i->for_change ? 1u : 0u, static_cast<uint32_t>(i->n)};
  return std::get<std::string>(index);
}

}  // namespace

void Abstract_Wallet::sign_transaction(PartialTransaction &tx, const Password &password) {
  if (is_watching_only()) return;
  PartialTransaction copy = tx;
  copy.add_info_from_wallet(*this, true);
  // Keystores ready to sign go first.
  std::vector<KeyStore *> keystores = signing_keystores();
  std::stable_partition(keystores.begin(), keystores.end(), [](KeyStore *ks) { return ks->ready_to_sign(); });
  for (KeyStore *ks : keystores) {
    KeystoreSigningView view(copy);
    if (!ks->can_sign(view)) continue;
    try {
      ks->sign_transaction(view, password);
    } catch (const UserCancelled &) {
      continue;
    }
  }
  copy.remove_xpubs_and_bip32_paths();
  tx.combine_with_other_psbt(copy);
  tx.add_info_from_wallet(*this, false);
}

bool Abstract_Wallet::can_sign(const Transaction &tx) const {
  auto *partial = dynamic_cast<const PartialTransaction *>(&tx);
  if (!partial || partial->is_complete()) return false;
  PartialTransaction copy = *partial;
  copy.add_info_from_wallet(*this);
  KeystoreSigningView view(copy);
  for (KeyStore *ks : signing_keystores())
    if (ks->can_sign(view)) return true;
  return false;
}

std::optional<std::string> Abstract_Wallet::get_warning_for_risk_of_burning_coins_as_fees(
    const PartialTransaction &tx) const {
  const auto &inputs = tx.inputs();
  if (std::all_of(inputs.begin(), inputs.end(), [](const PartialTxInput &in) { return in.utxo() != nullptr; }))
    return std::nullopt;
  for (const auto &in : inputs) {
    auto address = in.address();
    if (!address) address = get_txin_address(in);
    if (!address || !is_mine(*address))
      return std::string("Warning") + ": " +
             "The input amounts could not be verified as the previous transactions are missing.\n"
             "The amount of money being spent CANNOT be verified.";
  }
  return std::string("Warning") + ": " +
         "The fee could not be verified. Signing is risky:\n"
         "if this transaction was maliciously modified before you sign,\n"
         "you might end up paying a higher mining fee than displayed.";
}

std::string Abstract_Wallet::sign_message(const std::string &address, std::string_view message,
                                          const Password &password) const {
  auto index = get_address_index(address);
  if (!index) throw HalvorenError("Address not in wallet. " + address);
  KeyStore *ks = get_keystore();
  if (!ks) throw HalvorenError("This is a watching-only wallet");
  return bh2u(ks->sign_message(derivation_of(*index), message, password));
}

Bytes Abstract_Wallet::decrypt_message(const std::string &pubkey_hex, std::string_view envelope,
                                       const Password &password) const {
  KeyStore *ks = get_keystore();
  if (!ks) throw HalvorenError("This is a watching-only wallet");
  for (const auto &address : get_addresses()) {
    auto keys = get_public_keys(address);
    if (std::find(keys.begin(), keys.end(), pubkey_hex) == keys.end()) continue;
    auto index = get_address_index(address);
    if (index) return ks->decrypt_message(derivation_of(*index), envelope, password);
  }
  throw HalvorenError("public key not in wallet");
}

}  // namespace halvoren
