// Failure kinds shared by the whole program. Each carries the text a user reads;
// front ends print what().
#pragma once

#include <stdexcept>
#include <string>

namespace halvoren {

// Base of every failure the program raises on purpose.
class HalvorenError : public std::runtime_error {
 public:
  explicit HalvorenError(const std::string &message) : std::runtime_error(message) {}
};

#define HALVOREN_ERROR_KIND(Name, Base, default_text)                               \
  class Name : public Base {                                                        \
   public:                                                                          \
    Name() : Base(default_text) {}                                                  \
    explicit Name(const std::string &message) : Base(message) {}                    \
  };

HALVOREN_ERROR_KIND(UserFacingException, HalvorenError, "")
HALVOREN_ERROR_KIND(NotEnoughFunds, HalvorenError, "Insufficient funds")
HALVOREN_ERROR_KIND(NoDynamicFeeEstimates, HalvorenError, "Dynamic fee estimates not available")
HALVOREN_ERROR_KIND(MultipleSpendMaxTxOutputs, HalvorenError, "At most one output can be set to spend max")
HALVOREN_ERROR_KIND(InvalidPassword, HalvorenError, "Incorrect password")
HALVOREN_ERROR_KIND(UnrelatedTransactionException, HalvorenError, "Transaction is unrelated to this wallet.")
HALVOREN_ERROR_KIND(FileImportFailed, HalvorenError, "")
HALVOREN_ERROR_KIND(FileExportFailed, HalvorenError, "")
HALVOREN_ERROR_KIND(InvoiceError, UserFacingException, "")
HALVOREN_ERROR_KIND(UserCancelled, HalvorenError, "")
HALVOREN_ERROR_KIND(WalletFileException, HalvorenError, "")
HALVOREN_ERROR_KIND(BitcoinException, HalvorenError, "")
HALVOREN_ERROR_KIND(SerializationError, HalvorenError, "")
HALVOREN_ERROR_KIND(InternalAddressCorruption, HalvorenError,
                    "Wallet file corruption detected. Please restore your wallet from seed, and compare the addresses in both files")

#undef HALVOREN_ERROR_KIND

}  // namespace halvoren
