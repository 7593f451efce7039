// What the upgrade of old invoices needs from a stored BIP70 payment request: its id,
// outputs, memo, creation time and expiry, read from the raw bytes with a small bounded
// protobuf reader. Nothing is verified here (no signature, no certificate, no network).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/transactions/transaction.h"

namespace halvoren {

struct StoredPaymentRequest {
  std::string id;  // hex of the first 16 bytes of SHA-256 of the raw request
  std::vector<TxOutput> outputs;
  std::string memo;
  int64_t time = 0;
  int64_t expires = 0;  // 0: never
};

// Absent when the bytes are not a PaymentRequest whose PaymentDetails parse, when a
// required field is missing, a memo is not UTF-8, or a number does not fit int64.
std::optional<StoredPaymentRequest> read_stored_payment_request(const Bytes &raw);

}  // namespace halvoren
