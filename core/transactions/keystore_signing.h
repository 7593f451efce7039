// A partial transaction seen through the keystores' signing interface: keystores sign
// inputs without knowing more of a transaction than keys, paths and digests.
#pragma once

#include <vector>

#include "core/keys/keystore.h"
#include "core/transactions/transaction.h"

namespace halvoren {

class KeystoreSigningView : public SignableTransaction {
 public:
  // The transaction must outlive the view; signatures are added to it.
  explicit KeystoreSigningView(PartialTransaction &tx);

  size_t num_inputs() const override { return inputs_.size(); }
  const SignableTxInput &input(size_t i) const override { return inputs_.at(i); }
  Bytes preimage_digest(size_t i) const override { return tx_.preimage_hash(i); }
  void add_signature(size_t i, const Bytes &pubkey, const Bytes &der_sig) override;

 private:
  class Input : public SignableTxInput {
   public:
    Input(PartialTransaction &tx, size_t idx) : tx_(&tx), idx_(idx) {}
    std::vector<std::pair<Bytes, KeyOriginInfo>> bip32_paths() const override;
    bool is_complete() const override { return tx_->inputs().at(idx_).is_complete(); }
    bool has_signature_from(const Bytes &pubkey) const override {
      return tx_->inputs().at(idx_).part_sigs.count(pubkey) > 0;
    }

   private:
    PartialTransaction *tx_;
    size_t idx_;
  };

  PartialTransaction &tx_;
  std::vector<Input> inputs_;
};

}  // namespace halvoren
