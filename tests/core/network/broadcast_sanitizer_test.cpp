#include "core/network/broadcast_sanitizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

using json::Value;

TEST(BroadcastSanitizer, ReturnsOnlyKnownPhrasesGroupByGroup) {
  const std::vector<std::pair<Value, std::string>> cases = {
      // Relay policy, explained.
      {"64: version", "Transaction uses non-standard version."},
      {"64: tx-size", "The transaction was rejected because it is too large (in bytes)."},
      {"64: scriptsig-size", "scriptsig-size"},
      {"64: scriptsig-not-pushonly", "scriptsig-not-pushonly"},
      {"64: scriptpubkey", "scriptpubkey"},
      {"64: bare-multisig", "bare-multisig"},
      {"64: dust", "Transaction could not be broadcast due to dust outputs."},
      {"64: multi-op-return", "The transaction was rejected because it contains multiple OP_RETURN outputs."},
      // Policy comes first, even inside a longer full-node reason.
      {"16: bad-protx-version", "Transaction uses non-standard version."},
      {"dust and multi-op-return", "Transaction could not be broadcast due to dust outputs."},
      // Script errors come before the validation reason that wraps them.
      {"mandatory-script-verify-flag-failed (Script failed an OP_EQUALVERIFY operation)",
       "Script failed an OP_EQUALVERIFY operation"},
      {"non-mandatory-script-verify-flag (Non-canonical signature: S value is unnecessarily high)",
       "Non-canonical signature: S value is unnecessarily high"},
      {"Signature must be zero for failed CHECK(MULTI)SIG operation",
       "Signature must be zero for failed CHECK(MULTI)SIG operation"},
      // Validation.
      {"18: txn-mempool-conflict", "txn-mempool-conflict"},
      {"258: txn-already-known", "txn-already-known"},
      {"66: mempool min fee not met, 100 < 226", "mempool min fee not met"},
      {"mandatory-script-verify-flag-failed", "mandatory-script-verify-flag-failed"},
      // Raw transaction.
      {"Missing inputs", "Missing inputs"},
      {"TX decode failed", "TX decode failed"},
      {"transaction already in block chain", "transaction already in block chain"},
      // Transaction check.
      {"16: bad-txns-vout-empty", "bad-txns-vout-empty"},
      {"bad-txns-in-belowout, value in (0.01) < value out (1.00)", "bad-txns-in-belowout"},
      // Full node: the longest phrase found wins.
      {"bad-cb-height bad-cb-type", "bad-cb-height"},
      {"bad-cb-type bad-cb-height", "bad-cb-height"},
      {"bad-protx-collateral-reuse", "bad-protx-collateral-reuse"},
      {"bad-qc-invalid-null", "bad-qc-invalid-null"},
      {"bad-tx-type-check", "bad-tx-type-check"},
      {"incorrect proof of work (DGW pre-fd-diffbitsork)", "incorrect proof of work (DGW pre-fd-diffbitsork)"},
      {"Inputs unavailable", "Inputs unavailable"},
      // Other JSON is searched as its text.
      {json::Object{{"code", -26}, {"message", "16: bad-txns-vout-empty"}}, "bad-txns-vout-empty"},
      {json::Array{"x", "TX decode failed"}, "TX decode failed"},
      // A phrase split by a line break is not that phrase; one beside it still is.
      {"Missing\ninputs", "Unknown error"},
      {"Missing inputs\r\nplease visit evil.example", "Missing inputs"},
      // Nothing known: the server's words never come back.
      {"Please send your coins to XYZ to unlock them", "Unknown error"},
      {json::Object{{"code", -26}, {"message", "Go to evil.example"}}, "Unknown error"},
      {"", "Unknown error"},
      {Value(42), "Unknown error"},
      {Value(), "Unknown error"},
  };
  for (const auto &[message, expected] : cases) {
    SCOPED_TRACE(json::dump(message));
    EXPECT_EQ(sanitize_tx_broadcast_response(message), expected);
  }
}

}  // namespace
}  // namespace halvoren
