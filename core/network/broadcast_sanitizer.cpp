/*
 * Maps a server's refusal reply to one phrase from fixed tables, or to a fixed explanation of it.
 * The reply is first flattened to one line of text. The groups are then tried in a fixed order,
 * and the first group with any match decides the result.
 */
#include "core/network/broadcast_sanitizer.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/foundations/i18n.h"

namespace halvoren {

namespace {

// Relay policy: each phrase comes with the text shown for it (empty: the phrase itself).
constexpr std::pair<std::string_view, std::string_view> kPolicy[] = {
    {"version", "Transaction uses non-standard version."},
    {"tx-size", "The transaction was rejected because it is too large (in bytes)."},
    {"scriptsig-size", ""},
    {"scriptsig-not-pushonly", ""},
    {"scriptpubkey", ""},
    {"bare-multisig", ""},
    {"dust", "Transaction could not be broadcast due to dust outputs."},
    {"multi-op-return", "The transaction was rejected because it contains multiple OP_RETURN outputs."},
};

// Matched as plain substrings and returned as they appear here, like the other tables below.
constexpr std::string_view kScriptErrors[] = {
    "Script evaluated without error but finished with a false/empty top stack element",
    "Script failed an OP_VERIFY operation",
    "Script failed an OP_EQUALVERIFY operation",
    "Script failed an OP_CHECKMULTISIGVERIFY operation",
    "Script failed an OP_CHECKSIGVERIFY operation",
    "Script failed an OP_NUMEQUALVERIFY operation",
    "Script is too big",
    "Push value size limit exceeded",
    "Operation limit exceeded",
    "Stack size limit exceeded",
    "Signature count negative or greater than pubkey count",
    "Pubkey count negative or limit exceeded",
    "Opcode missing or not understood",
    "Attempted to use a disabled opcode",
    "Operation not valid with the current stack size",
    "Operation not valid with the current altstack size",
    "OP_RETURN was encountered",
    "Invalid OP_IF construction",
    "Negative locktime",
    "Locktime requirement not satisfied",
    "Signature hash type missing or not understood",
    "Non-canonical DER signature",
    "Data push larger than necessary",
    "Only push operators allowed in signatures",
    "Non-canonical signature: S value is unnecessarily high",
    "Dummy CHECKMULTISIG argument must be zero",
    "OP_IF/NOTIF argument must be minimal",
    "Signature must be zero for failed CHECK(MULTI)SIG operation",
    "NOPx reserved for soft-fork upgrades",
    "Public key is neither compressed or uncompressed",
    "Extra items left on stack after execution",
    "Signature is found in scriptCode",
};

constexpr std::string_view kValidation[] = {
    "coinbase",
    "tx-size-small",
    "non-final",
    "txn-already-in-mempool",
    "txn-mempool-conflict",
    "txn-already-known",
    "non-BIP68-final",
    "bad-txns-nonstandard-inputs",
    "bad-txns-too-many-sigops",
    "mempool min fee not met",
    "min relay fee not met",
    "absurdly-high-fee",
    "too-long-mempool-chain",
    "bad-txns-spends-conflicting-tx",
    "insufficient fee",
    "too many potential replacements",
    "replacement-adds-unconfirmed",
    "mempool full",
    "non-mandatory-script-verify-flag",
    "mandatory-script-verify-flag-failed",
};

constexpr std::string_view kRawTransaction[] = {
    "Missing inputs",
    "transaction already in block chain",
    "Transaction already in block chain",
    "TX decode failed",
    "Peer-to-peer functionality missing or disabled",
    "Transaction rejected by AcceptToMemoryPool",
    "AcceptToMemoryPool failed",
};

constexpr std::string_view kTransactionCheck[] = {
    "bad-txns-vin-empty",
    "bad-txns-vout-empty",
    "bad-txns-oversize",
    "bad-txns-vout-negative",
    "bad-txns-vout-toolarge",
    "bad-txns-txouttotal-toolarge",
    "bad-txns-inputs-duplicate",
    "bad-cb-length",
    "bad-txns-prevout-null",
    "bad-txns-inputs-missingorspent",
    "bad-txns-premature-spend-of-coinbase",
    "bad-txns-inputvalues-outofrange",
    "bad-txns-in-belowout",
    "bad-txns-fee-outofrange",
};

constexpr std::string_view kFullNode[] = {
    "bad-qc-not-allowed",
    "bad-qc-missing",
    "bad-qc-block",
    "bad-qc-invalid-null",
    "bad-qc-dup",
    "bad-qc-height",
    "bad-qc-invalid",
    "bad-tx-payload",
    "bad-qc-premature",
    "bad-qc-version",
    "bad-qc-quorum-hash",
    "bad-qc-type",
    "bad-qc-payload",
    "commitment-not-found",
    "excess-quorums",
    "bad-protx-addr",
    "bad-protx-ipaddr",
    "bad-protx-addr-port",
    "bad-protx-ipaddr-port",
    "bad-protx-sig",
    "bad-protx-inputs-hash",
    "bad-protx-type",
    "bad-protx-payload",
    "bad-protx-version",
    "bad-protx-mode",
    "bad-protx-key-null",
    "bad-protx-payee",
    "bad-protx-payee-dest",
    "bad-protx-payee-reuse",
    "bad-protx-operator-reward",
    "bad-protx-collateral",
    "bad-protx-collateral-dest",
    "bad-protx-collateral-pkh",
    "bad-protx-collateral-index",
    "bad-protx-collateral-reuse",
    "bad-protx-dup-addr",
    "bad-protx-dup-key",
    "bad-protx-key-not-same",
    "bad-protx-hash",
    "bad-protx-operator-payee",
    "bad-protx-reason",
    "bad-tx-type",
    "bad-tx-type-check",
    "bad-tx-type-proc",
    "failed-check-special-tx",
    "bad-cbtx-type",
    "bad-cbtx-invalid",
    "bad-cbtx-payload",
    "bad-cbtx-version",
    "bad-cbtx-height",
    "bad-cbtx-mnmerkleroot",
    "failed-calc-cb-mnmerkleroot",
    "failed-dmn-block",
    "bad-txns-payload-oversize",
    "bad-txns-type",
    "bad-txns-cb-type",
    "qc-not-allowed",
    "bad-txlockrequest",
    "tx-txlock-conflict",
    "tx-txlockreq-mempool-conflict",
    "txlockreq-tx-mempool-conflict",
    "protx-dup",
    "mempool min fee not met",
    "insufficient priority",
    "rate limited free transaction",
    "bad-txns-fee-negative",
    "bad-txns-BIP30",
    "bad-sb-start",
    "bad-blk-sigops",
    "bad-txns-nonfinal",
    "bad-cb-amount",
    "bad-cb-payee",
    "high-hash",
    "devnet-genesis",
    "bad-txnmrklroot",
    "bad-txns-duplicate",
    "bad-blk-length",
    "bad-cb-missing",
    "bad-cb-multiple",
    "conflict-tx-lock",
    "forked chain older than last checkpoint",
    "incorrect proof of work (DGW pre-fd-diffbitsork)",
    "bad-diffbits",
    "time-too-old",
    "time-too-new",
    "bad-cb-height",
    "bad-cb-type",
    "bad-prevblk",
    "Inputs unavailable",
    "Transaction check failed",
    "bad-version",
};

// Returns the first phrase in table order that occurs anywhere in the text, not the phrase that
// occurs earliest in the text. Later entries therefore lose to earlier ones even when they match.
template <size_t N>
std::optional<std::string_view> first_found(std::string_view text, const std::string_view (&phrases)[N]) {
  for (std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return phrase;
  return std::nullopt;
}

// A carriage return, a line feed, or a CR LF pair each becomes the two characters backslash and n.
// This keeps the log and the result on one line: "a\r\nb" becomes a, backslash, n, b.
std::string message_text(const json::Value &message) {
  // Anything other than a string is dumped whole as JSON. For an error object, the phrases are
  // then searched in its keys as well as its values.
  const std::string raw = message.is_string() ? message.as_string() : json::dump(message);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' || raw[i] == '\n') {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += "\\n";
    } else {
      out += raw[i];
    }
  }
  return out;
}

}  // namespace

std::string sanitize_tx_broadcast_response(const json::Value &server_message) {
  const std::string text = message_text(server_message);
  // Policy phrases are checked first and as plain substrings. Any reply containing "version", for
  // example "bad-cbtx-version", therefore gets the non-standard-version explanation before the
  // full-node table is reached. An empty explanation returns the phrase itself, untranslated.
  for (const auto &[phrase, explanation] : kPolicy)
    if (text.find(phrase) != std::string::npos) return explanation.empty() ? std::string(phrase) : tr(explanation);
  if (auto found = first_found(text, kScriptErrors)) return std::string(*found);
  // Example: a reply "mempool min fee not met" matches nothing in the policy or script tables and
  // is returned here. It is never reached in the full-node table, which holds the same phrase.
  if (auto found = first_found(text, kValidation)) return std::string(*found);
  if (auto found = first_found(text, kRawTransaction)) return std::string(*found);
  if (auto found = first_found(text, kTransactionCheck)) return std::string(*found);
  // Full-node reasons take the longest match, because several are prefixes of others. Example:
  // "bad-protx-payee-reuse" matches both "bad-protx-payee" (15 characters) and itself (21
  // characters), and the 21-character phrase wins.
  std::string_view longest;
  for (std::string_view phrase : kFullNode)
    if (phrase.size() > longest.size() && text.find(phrase) != std::string::npos) longest = phrase;
  if (!longest.empty()) return std::string(longest);
  // Translated, like the policy explanations; phrases from the tables are returned untranslated.
  return tr("Unknown error");
}

}  // namespace halvoren
