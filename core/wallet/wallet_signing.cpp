// Signing transactions and messages with the wallet's keystores.
#include <algorithm>

#include "core/transactions/keystore_signing.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

// The keystore's own name for a derivation of a wallet address.
KeyDerivation derivation_of(const WalletAddressIndex &index) {
  // Wallet address indices become a two-step path: 1 for change or 0 for receiving, then the
  // address number. String indices pass through as they are.
  if (auto *i = std::get_if<AddressIndex>(&index))
    return Bip32Path{i->for_change ? 1u : 0u, static_cast<uint32_t>(i->n)};
  return std::get<std::string>(index);
}

// Provider payloads sign themselves with the wallet's coins, keys and masternodes.
class WalletPayloadSigner final : public PayloadSigningWallet {
 public:
  explicit WalletPayloadSigner(const Abstract_Wallet &wallet) : wallet_(wallet) {}

  // Returns the addresses of confirmed, mature wallet coins at txid_hex:out_idx; the result is
  // empty when the wallet holds no such coin.
  std::vector<std::string> collateral_coin_addresses(const std::string &txid_hex, uint32_t out_idx) const override {
    UtxoQuery query;
    query.mature_only = true;
    query.confirmed_only = true;
    std::vector<std::string> addresses;
    for (const auto &coin : wallet_.get_utxos(query)) {
      if (bh2u(coin.prevout.txid) != txid_hex || coin.prevout.out_idx != out_idx) continue;
      if (auto address = coin.address()) addresses.push_back(*address);
    }
    return addresses;
  }
  Bytes sign_message(const std::string &address, const Bytes &message,
                     const std::optional<std::string> &password) override {
    // The message bytes are viewed as text in place and signed with the address's key.
    return wallet_.sign_message_bytes(address, std::string_view(reinterpret_cast<const char *>(message.data()),
                                                                message.size()),
                                      password);
  }
  Bytes sign_digest(const std::string &address, const Bytes &digest,
                    const std::optional<std::string> &password) override {
    return wallet_.sign_digest(address, digest, password);
  }
  std::optional<std::string> masternode_owner_address(const std::string &protx_hash_hex) const override {
    return wallet_.masternode_manager().owner_address(protx_hash_hex);
  }
  std::optional<Bytes> masternode_operator_secret(const std::string &protx_hash_hex,
                                                  const std::optional<std::string> &password) const override {
    // Moved, not copied: the payload wipes the one copy of the secret after signing.
    return wallet_.masternode_manager().operator_secret(protx_hash_hex, password);
  }

 private:
  const Abstract_Wallet &wallet_;
};

// Coinbase inputs are not counted as signed even when they carry a scriptSig.
bool any_input_signed(const PartialTransaction &tx) {
  return std::any_of(tx.inputs().begin(), tx.inputs().end(), [](const PartialTxInput &in) {
    return !in.part_sigs.empty() || (in.script_sig && !in.is_coinbase_input());
  });
}

}  // namespace

// Adds the mixing keystore, when there is one, after the wallet's own signing keystores.
std::vector<KeyStore *> Abstract_Wallet::keystores_for_signing() const {
  std::vector<KeyStore *> keystores = signing_keystores();
  if (KeyStore *mixing = mixing_manager().fuzo_keystore()) keystores.push_back(mixing);
  // Keystores ready to sign go first; the mixing keystore stays last among its equals.
  std::stable_partition(keystores.begin(), keystores.end(), [](KeyStore *ks) { return ks->ready_to_sign(); });
  return keystores;
}

void Abstract_Wallet::sign_transaction(PartialTransaction &tx, const Password &password) {
  // Watching-only wallets return with the transaction unchanged.
  if (is_watching_only()) return;
  // A provider payload is signed before the inputs (their signatures cover it); a
  // cosigner who gets the transaction later finds it signed already.
  if (tx.extra_payload().object() && !any_input_signed(tx)) {
    WalletPayloadSigner signer(*this);
    tx.sign_payload(signer, password);
  }
  // Signing works on a copy that carries full derivation info. The copy's xpubs and bip32 paths
  // are removed before it is merged back, and the original then gets the wallet info again.
  PartialTransaction copy = tx;
  copy.add_info_from_wallet(*this, true);
  for (KeyStore *ks : keystores_for_signing()) {
    KeystoreSigningView view(copy);
    if (!ks->can_sign(view)) continue;
    try {
      ks->sign_transaction(view, password);
    } catch (const UserCancelled &) {
      // A keystore whose user cancels is skipped, and the remaining keystores still get to sign.
      continue;
    }
  }
  copy.remove_xpubs_and_bip32_paths();
  tx.combine_with_other_psbt(copy);
  tx.add_info_from_wallet(*this, false);
}

// Only incomplete partial transactions can be signed; can_sign is true once any keystore can sign
// a copy enriched with wallet info.
bool Abstract_Wallet::can_sign(const Transaction &tx) const {
  auto *partial = dynamic_cast<const PartialTransaction *>(&tx);
  if (!partial || partial->is_complete()) return false;
  PartialTransaction copy = *partial;
  copy.add_info_from_wallet(*this);
  KeystoreSigningView view(copy);
  for (KeyStore *ks : keystores_for_signing())
    if (ks->can_sign(view)) return true;
  return false;
}

std::optional<std::string> Abstract_Wallet::get_warning_for_risk_of_burning_coins_as_fees(
    const PartialTransaction &tx) const {
  const auto &inputs = tx.inputs();
  // With every previous transaction present, amounts and fee can be checked, so there is no
  // warning.
  if (std::all_of(inputs.begin(), inputs.end(), [](const PartialTxInput &in) { return in.utxo() != nullptr; }))
    return std::nullopt;
  for (const auto &in : inputs) {
    auto address = in.address();
    if (!address) address = get_txin_address(in);
    // Any input the wallet does not own gives the stronger warning about unverifiable amounts;
    // otherwise only the fee is in doubt.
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

// Throws for addresses the wallet does not index, and for wallets with no keystore.
std::pair<KeyStore *, KeyDerivation> Abstract_Wallet::signing_key_of(const std::string &address) const {
  auto index = get_address_index(address);
  if (!index) throw HalvorenError("Address not in wallet. " + address);
  KeyStore *ks = get_keystore();
  if (!ks) throw HalvorenError("This is a watching-only wallet");
  return {ks, derivation_of(*index)};
}

std::string Abstract_Wallet::sign_message(const std::string &address, std::string_view message,
                                          const Password &password) const {
  // The signature bytes are returned as hex.
  return bh2u(sign_message_bytes(address, message, password));
}

Bytes Abstract_Wallet::sign_message_bytes(const std::string &address, std::string_view message,
                                          const Password &password) const {
  auto [ks, derivation] = signing_key_of(address);
  return ks->sign_message(derivation, message, password);
}

Bytes Abstract_Wallet::sign_digest(const std::string &address, const Bytes &digest, const Password &password) const {
  auto [ks, derivation] = signing_key_of(address);
  // Only software keystores can sign a raw digest; any other type throws, naming its type.
  auto *software = dynamic_cast<Software_KeyStore *>(ks);
  if (!software) throw HalvorenError("sign_digest not implemented in keystore type " + ks->type());
  return software->sign_digest(derivation, digest, password);
}

Bytes Abstract_Wallet::decrypt_message(const std::string &pubkey_hex, std::string_view envelope,
                                       const Password &password) const {
  KeyStore *ks = get_keystore();
  if (!ks) throw HalvorenError("This is a watching-only wallet");
  // Searches the wallet's addresses in order and decrypts with the first one whose public keys
  // include pubkey_hex and that has an index.
  for (const auto &address : get_addresses()) {
    auto keys = get_public_keys(address);
    if (std::find(keys.begin(), keys.end(), pubkey_hex) == keys.end()) continue;
    auto index = get_address_index(address);
    if (index) return ks->decrypt_message(derivation_of(*index), envelope, password);
  }
  throw HalvorenError("public key not in wallet");
}

}  // namespace halvoren
