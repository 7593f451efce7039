// The transaction model: complete transactions as they travel on the network, and
// partial transactions (BIP 174, version 0) that are built, signed by one or more
// parties and finalised. Only legacy inputs exist (P2PKH, P2SH multisig, P2PK) and the
// only signature hash type is SIGHASH_ALL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/transactions/bcdatastream.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

inline constexpr uint32_t SIGHASH_ALL = 1;
inline constexpr uint32_t DEFAULT_TXIN_SEQUENCE = 0xFFFFFFFE;
inline constexpr uint32_t DEFAULT_TX_VERSION = 2;
inline constexpr uint32_t SPECIAL_TX_VERSION = 3;
int64_t max_output_value();  // TOTAL_COIN_SUPPLY_LIMIT_IN_BTC * COIN

class MissingTxInputAmount : public HalvorenError {
 public:
  MissingTxInputAmount() : HalvorenError("missing input amount") {}
  using HalvorenError::HalvorenError;
};
class UnknownTxinType : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

struct TxOutpoint {
  Bytes txid;  // 32 bytes, display order
  uint32_t out_idx = 0;

  TxOutpoint() = default;
  TxOutpoint(Bytes txid_, uint32_t idx) : txid(std::move(txid_)), out_idx(idx) {}
  // "txid hex:index"; SerializationError on anything else.
  static TxOutpoint from_str(std::string_view text);
  std::string to_str() const;
  json::Value to_json() const;
  Bytes serialize_to_network() const;  // reversed txid, LE index
  bool is_coinbase() const;
  auto operator<=>(const TxOutpoint &) const = default;
};

struct TxOutput {
  Bytes scriptpubkey;
  int64_t value = 0;
  bool spend_max = false;  // the "!" value of a payment being composed

  TxOutput() = default;
  TxOutput(Bytes script, int64_t v) : scriptpubkey(std::move(script)), value(v) {}
  virtual ~TxOutput() = default;
  TxOutput(const TxOutput &) = default;
  TxOutput &operator=(const TxOutput &) = default;

  static TxOutput from_address_and_value(std::string_view address, int64_t value);
  static TxOutput from_legacy_tuple(int type, std::string_view addr_or_script, int64_t value);
  static TxOutput from_network_bytes(const Bytes &raw);

  std::optional<std::string> address() const;
  json::Value to_legacy_tuple() const;  // [type, address or script hex, value]
  std::string display_text() const;     // address or "SCRIPT <hex>"
  Bytes serialize_to_network() const;
  virtual json::Value to_json() const;
  bool operator==(const TxOutput &o) const { return scriptpubkey == o.scriptpubkey && value == o.value && spend_max == o.spend_max; }
};

class TxInput {
 public:
  TxOutpoint prevout;
  std::optional<Bytes> script_sig;
  uint32_t nsequence = DEFAULT_TXIN_SEQUENCE;
  bool is_coinbase_output = false;  // the spent coin is a coinbase output (maturity)

  TxInput() = default;
  explicit TxInput(TxOutpoint p, std::optional<Bytes> sig = std::nullopt, uint32_t seq = DEFAULT_TXIN_SEQUENCE,
                   bool coinbase_output = false)
      : prevout(std::move(p)), script_sig(std::move(sig)), nsequence(seq), is_coinbase_output(coinbase_output) {}
  virtual ~TxInput() = default;
  TxInput(const TxInput &) = default;
  TxInput &operator=(const TxInput &) = default;

  bool is_coinbase_input() const { return prevout.is_coinbase(); }
  virtual json::Value to_json() const;
};

using Bip32Origin = std::pair<Bytes, std::vector<uint32_t>>;  // (4-byte root fingerprint, path)
using PubkeyPathMap = std::map<Bytes, Bip32Origin>;

class Transaction;

class PartialTxInput : public TxInput {
 public:
  std::map<Bytes, Bytes> part_sigs;  // pubkey -> DER signature + sighash byte
  std::optional<uint32_t> sighash;
  PubkeyPathMap bip32_paths;
  std::optional<Bytes> redeem_script;
  std::map<Bytes, Bytes> unknown;  // full PSBT key -> value
  std::string script_type = "unknown";
  int num_sig = 0;
  std::vector<Bytes> pubkeys;
  std::optional<int64_t> trusted_value;
  std::optional<std::string> trusted_address;
  std::optional<int> block_height;
  std::optional<int> spent_height;
  std::optional<int64_t> islock;
  std::optional<int> fuzo_rounds;
  bool is_fuzo_ks = false;
  std::optional<int64_t> prevout_timestamp;

  PartialTxInput() = default;
  explicit PartialTxInput(TxOutpoint p, std::optional<Bytes> sig = std::nullopt, uint32_t seq = DEFAULT_TXIN_SEQUENCE,
                          bool coinbase_output = false)
      : TxInput(std::move(p), std::move(sig), seq, coinbase_output) {}
  // Outpoint, sequence and coinbase flag only.
  static PartialTxInput from_txin(const TxInput &txin);

  const std::shared_ptr<const Transaction> &utxo() const { return utxo_; }
  // Runs the consistency check.
  void set_utxo(std::shared_ptr<const Transaction> tx);

  std::optional<int64_t> value() const;
  std::optional<std::string> address() const;
  std::optional<Bytes> scriptpubkey() const;
  bool is_complete() const;
  // Signatures present and required.
  std::pair<int, int> signature_count() const;
  // PSBT_INPUT_ checks; throws PSBTInputConsistencyFailure.
  void validate_data(bool for_signing = false) const;
  // Turns a complete input into its scriptSig and drops the PSBT fields.
  void finalize();
  void combine_with_other_txin(const PartialTxInput &other);
  void remove_signatures() { part_sigs.clear(); script_sig.reset(); }
  json::Value to_json() const override;

  // PSBT section: key-value pairs without the 0x00 end marker.
  void serialize_psbt_section(BCDataStream &out) const;
  void parse_psbt_section(BCDataStream &in);

 private:
  std::shared_ptr<const Transaction> utxo_;
};

class PartialTxOutput : public TxOutput {
 public:
  std::optional<Bytes> redeem_script;
  PubkeyPathMap bip32_paths;
  std::map<Bytes, Bytes> unknown;
  std::string script_type = "unknown";
  int num_sig = 0;
  std::vector<Bytes> pubkeys;
  bool is_mine = false;
  bool is_change = false;
  bool is_fuzo_ks = false;

  PartialTxOutput() = default;
  PartialTxOutput(Bytes script, int64_t v) : TxOutput(std::move(script), v) {}
  static PartialTxOutput from_txout(const TxOutput &txout);
  static PartialTxOutput from_address_and_value(std::string_view address, int64_t value) {
    return from_txout(TxOutput::from_address_and_value(address, value));
  }
  void combine_with_other_txout(const PartialTxOutput &other);
  json::Value to_json() const override;
  void serialize_psbt_section(BCDataStream &out) const;
  void parse_psbt_section(BCDataStream &in);
};

// Script of an input for the network serialization: the scriptSig, or (when estimating)
// one with dummy signatures and keys. Throws UnknownTxinType.
Bytes input_script(const TxInput &txin, bool estimate_size = false);
// Script code that the signature hash commits to.
Bytes get_preimage_script(const PartialTxInput &txin);

class Transaction {
 public:
  Transaction();
  // Hex text (surrounding white space removed) of the network serialization; empty
  // means no serialization yet. Parsed at first use.
  explicit Transaction(std::string_view hex);
  explicit Transaction(Bytes raw);
  Transaction(const Transaction &);
  Transaction &operator=(const Transaction &);
  virtual ~Transaction();

  uint32_t version() const;
  void set_version(uint32_t v);
  uint32_t locktime() const;
  void set_locktime(uint32_t v);
  uint16_t tx_type() const;
  void set_tx_type(uint16_t t);
  const ExtraPayload &extra_payload() const;
  void set_extra_payload(ExtraPayload p);
  // Mutable access to the payload (a hook filling in transaction-dependent fields);
  // drops the caches.
  ExtraPayload &extra_payload_mut();

  // Copies of the inputs and outputs as plain records.
  std::vector<TxInput> inputs() const;
  std::vector<TxOutput> outputs() const;
  virtual size_t num_inputs() const;
  virtual size_t num_outputs() const;
  virtual const TxInput &txin(size_t i) const;
  virtual const TxOutput &txout(size_t i) const;
  // Replaces the lists (a plain transaction only; a partial one keeps its own kind).
  void set_inputs(std::vector<TxInput> inputs);
  void set_outputs(std::vector<TxOutput> outputs);

  // Parses now; throws SerializationError.
  void deserialize() const;
  bool is_parsed() const { return parsed_; }

  // Network serialization as hex (cached for a plain transaction).
  virtual std::string serialize() const;
  virtual Bytes serialize_as_bytes(bool force_psbt = false) const;
  std::string serialize_to_network(bool estimate_size = false, bool include_sigs = true) const;
  Bytes serialize_to_network_bytes(bool estimate_size = false, bool include_sigs = true) const;
  std::string to_qr_data() const;

  std::optional<std::string> txid() const;
  // Legacy signature hash of input `input_index`: the network serialization with every
  // input script empty but that input's, which is `script_code`, then `hash_type` as 4
  // little-endian bytes, double SHA-256 (32 bytes, the digest that is signed). Only the
  // SIGHASH_ALL form exists: hash types asking for NONE, SINGLE or ANYONECANPAY throw
  // HalvorenError, as does an index past the inputs.
  Bytes signature_hash(size_t input_index, const Bytes &script_code, uint32_t hash_type) const;
  virtual bool is_complete() const { return true; }
  bool is_final() const;
  virtual json::Value to_json() const;

  std::set<size_t> get_output_idxs_from_scriptpubkey(std::string_view script_hex) const;
  std::set<size_t> get_output_idxs_from_address(std::string_view address) const;
  int64_t output_value_for_address(std::string_view address) const;
  std::optional<size_t> get_input_idx_that_spent_prevout(const TxOutpoint &prevout) const;

  // Size estimates in bytes (no witness: virtual size = total size).
  int64_t estimated_total_size() const;
  int64_t estimated_base_size() const { return estimated_total_size(); }
  int64_t estimated_weight() const { return 4 * estimated_total_size(); }
  int64_t estimated_size() const { return (estimated_weight() + 3) / 4; }
  static int64_t estimated_input_weight(const TxInput &txin);
  static int64_t estimated_output_size(std::string_view address);
  static int64_t virtual_size_from_weight(int64_t weight) { return (weight + 3) / 4; }

 protected:
  void ensure_parsed() const { if (!parsed_) deserialize(); }
  // Drops every cached serialization, id and index.
  void invalidate() const;
  // Appends the network serialization (scriptSigs per flags; `override_idx` gives input
  // `override_idx` the script `override_script` instead, as for a signature hash).
  void write_network(Bytes &out, bool estimate_size, bool include_sigs, size_t override_idx = SIZE_MAX,
                     const Bytes *override_script = nullptr) const;
  // Reads inputs/outputs into the concrete lists.
  virtual void clear_io(bool inputs, bool outputs) const;
  virtual void add_parsed_input(TxInput &&in) const;
  virtual void add_parsed_output(TxOutput &&out) const;
  void parse_network(BCDataStream &s, bool whole_buffer) const;
  friend class PartialTransaction;

  mutable Bytes raw_;              // network serialization when known
  mutable bool raw_valid_ = false;
  mutable bool parsed_ = true;
  mutable uint32_t version_ = DEFAULT_TX_VERSION;
  mutable uint32_t locktime_ = 0;
  mutable uint16_t tx_type_ = 0;
  mutable ExtraPayload extra_payload_;
  mutable std::optional<std::string> cached_txid_;
  mutable std::unique_ptr<std::unordered_map<std::string, std::set<size_t>>> script_to_idxs_;
  mutable std::vector<TxInput> plain_inputs_;
  mutable std::vector<TxOutput> plain_outputs_;
};

// BIP 69 order: inputs by (txid, index), outputs by (value, script).
template <class In>
void BIP69_sort_inputs(std::vector<In> &inputs) {
  std::stable_sort(inputs.begin(), inputs.end(), [](const In &a, const In &b) {
    return std::tie(a.prevout.txid, a.prevout.out_idx) < std::tie(b.prevout.txid, b.prevout.out_idx);
  });
}
template <class Out>
void BIP69_sort_outputs(std::vector<Out> &outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const Out &a, const Out &b) {
    return std::tie(a.value, a.scriptpubkey) < std::tie(b.value, b.scriptpubkey);
  });
}

// Public key hex -> (32-byte secret, compressed).
using Keypairs = std::map<std::string, std::pair<Bytes, bool>>;

// A parsed extended public key as PSBT global XPUB key data (78 bytes).
struct PsbtXpub {
  Bytes serialized;  // 78 bytes
  uint8_t depth() const { return serialized[4]; }
  uint32_t child_number() const;
  std::string to_text() const;  // Base58Check
};

// What a wallet fills into a partial transaction; the wallet implements it.
class TxWalletInfo {
 public:
  virtual ~TxWalletInfo() = default;
  // Every cosigner's extended public key (78 bytes) with its root fingerprint and full
  // path; empty for a wallet that is not multisig.
  virtual std::vector<std::pair<Bytes, Bip32Origin>> cosigner_xpubs() const = 0;
  virtual void add_input_info(PartialTxInput &txin) const = 0;
  virtual void add_output_info(PartialTxOutput &txout) const = 0;
};

class PartialTransaction : public Transaction {
 public:
  std::map<Bytes, Bip32Origin> xpubs;  // 78-byte extended key -> (fingerprint, full path)
  std::map<Bytes, Bytes> unknown;

  PartialTransaction();
  PartialTransaction(const PartialTransaction &) = default;
  PartialTransaction &operator=(const PartialTransaction &) = default;

  // From bytes, hex beginning "70736274ff" or Base64 beginning "cHNidP".
  static PartialTransaction from_raw_psbt(const Bytes &raw);
  static PartialTransaction from_raw_psbt(std::string_view text);
  static PartialTransaction from_tx(const Transaction &tx);
  static PartialTransaction from_io(std::vector<PartialTxInput> inputs, std::vector<PartialTxOutput> outputs,
                                    std::optional<uint32_t> locktime = std::nullopt,
                                    std::optional<uint32_t> version = std::nullopt, uint16_t tx_type = 0,
                                    ExtraPayload extra_payload = {}, bool bip69_sort = true);

  const std::vector<PartialTxInput> &inputs() const { return inputs_; }
  const std::vector<PartialTxOutput> &outputs() const { return outputs_; }
  // Mutable access drops the caches; do not keep the reference across other calls.
  PartialTxInput &input_mut(size_t i);
  PartialTxOutput &output_mut(size_t i);
  size_t num_inputs() const override { return inputs_.size(); }
  size_t num_outputs() const override { return outputs_.size(); }
  const TxInput &txin(size_t i) const override { return inputs_.at(i); }
  const TxOutput &txout(size_t i) const override { return outputs_.at(i); }

  void add_inputs(std::vector<PartialTxInput> more);
  void add_outputs(std::vector<PartialTxOutput> more);
  void set_io(std::vector<PartialTxInput> inputs, std::vector<PartialTxOutput> outputs);
  // Sorts, then recomputes the payload fields that depend on inputs and outputs.
  void BIP69_sort(bool sort_inputs = true, bool sort_outputs = true);
  // Payload fields that depend on the transaction (inputs hash, collateral index), for
  // the current input and output order. Run by every sort.
  void update_payload_with_tx_data();
  // Signs the payload; refused once any input carries a signature, since the payload
  // is part of what the input signatures commit to.
  void sign_payload(PayloadSigningWallet &wallet, const std::optional<std::string> &password);

  int64_t input_value() const;
  int64_t output_value() const;
  std::optional<int64_t> get_fee() const;
  std::pair<int, int> signature_count() const;
  bool is_complete() const override;

  std::string serialize() const override;
  Bytes serialize_as_bytes(bool force_psbt = false) const override;
  Bytes serialize_psbt() const;
  std::string serialize_psbt_base64() const;
  json::Value to_json() const override;

  std::string serialize_preimage(size_t idx) const;
  Bytes preimage_hash(size_t idx) const;
  int sign(const Keypairs &keypairs);
  std::string sign_txin(size_t idx, const Bytes &secret) const;
  void add_signature_to_txin(size_t idx, std::string_view pubkey_hex, std::string_view sig_hex);
  void update_signatures(const std::vector<std::string> &signatures);
  void finalize_psbt();
  void combine_with_other_psbt(const PartialTransaction &other);
  void join_with_other_psbt(const PartialTransaction &other);
  void remove_signatures();
  // Nothing for a complete transaction.
  void add_info_from_wallet(const TxWalletInfo &wallet, bool include_xpubs = false);
  void remove_xpubs_and_bip32_paths();
  void prepare_for_export_for_coinjoin();

 protected:
  void clear_io(bool inputs, bool outputs) const override;
  void add_parsed_input(TxInput &&in) const override;
  void add_parsed_output(TxOutput &&out) const override;

 private:
  mutable std::vector<PartialTxInput> inputs_;
  mutable std::vector<PartialTxOutput> outputs_;
};

// A plain transaction or a partial one.
using AnyTransaction = std::unique_ptr<Transaction>;
// Text or bytes from users, files, servers and QR codes: hex, Base43, Base64 PSBT.
AnyTransaction tx_from_any(std::string_view raw, bool deserialize = true);
AnyTransaction tx_from_any(const Bytes &raw, bool deserialize = true);

}  // namespace halvoren
