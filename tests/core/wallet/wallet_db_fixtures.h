// Real transactions and small wallet documents for the WalletDB tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/foundations/json.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet_db.h"

namespace halvoren::testing {

// The P2PKH address of the key with secret bytes all equal to `key`.
std::string key_address(uint8_t key);

// A complete transaction (one signed input, two outputs), distinct for each `seed`.
std::shared_ptr<const Transaction> complete_tx(int seed);

// The same payment unsigned (a partial transaction without a txid), signed while still a
// partial transaction (complete), and signed as a plain transaction.
struct PartialAndSigned {
  std::shared_ptr<const PartialTransaction> partial;
  std::shared_ptr<const PartialTransaction> signed_partial;
  std::shared_ptr<const Transaction> signed_tx;
  std::string txid;
};
PartialAndSigned partial_and_signed();

// A version-33 document holding `tx` under its txid, referenced from "txo".
json::Object document_with_tx(const Transaction &tx);

// The text of a document, as the file holds it.
std::string text_of(const json::Object &doc);

// A ready document opened from `doc`.
std::unique_ptr<WalletDB> open_db(const json::Object &doc, bool manual_upgrades = false);

}  // namespace halvoren::testing
