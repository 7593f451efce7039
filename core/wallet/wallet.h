// Wallets: one document and its file joined with the keystores and the address history.
//
// The kinds: Imported_Wallet (single addresses, with or without keys), Standard_Wallet
// (P2PKH addresses derived from one keystore) and Multisig_Wallet (P2SH m-of-n over n
// keystores). `Wallet(db, storage, config)` picks the kind from "wallet_type".
//
// Construction is two-phase: a kind's constructor only sets members; `setup()` (run by
// the factory and by `make_wallet`) loads the keystores, checks the addresses, runs the
// history clean-up and, for deterministic kinds, fills the address lists to the gap limit.
// Never use a wallet object that has not been through setup().
//
// Locks: address derivation, labels, reserved addresses and the unused-change list run
// under `lock` (the history's); anything touching transactions takes `lock` then
// `transaction_lock`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/keys/keystore.h"
#include "core/transactions/transaction.h"
#include "core/wallet/address_synchronizer.h"
#include "core/wallet/fiat_rates.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_storage.h"

namespace halvoren {

// Where an address comes from: a deterministic (change flag, n), or the public key hex of
// an imported key.
using WalletAddressIndex = std::variant<AddressIndex, std::string>;

// What the wallet says about one transaction (stored or not, complete or not).
struct TxWalletDetails {
  std::optional<std::string> txid;
  std::string status;  // "Local", "Unconfirmed", "<n> confirmations", "Signed", "Partially signed (k/m)", ...
  std::string label;
  bool can_broadcast = false;   // only with a network attached
  bool can_save_as_local = false;
  std::optional<int64_t> amount;  // mivs; none for a transaction unrelated to the wallet
  std::optional<int64_t> fee;
  TxMinedInfo tx_mined_status;
  std::optional<int64_t> mempool_depth_bytes;  // expected depth in the mempool, when known
  bool can_remove = false;
  std::optional<int64_t> islock;  // time of the instant lock
};

// Fee of a payment being built: absent (the configuration's fee rate), a fixed amount,
// or a function of the size in bytes.
using FeePolicy = std::variant<std::monostate, int64_t, std::function<int64_t(int64_t size)>>;

// What to pay: `value` of an output with `spend_max` set is ignored ("!").
using PaymentOutputs = std::vector<PartialTxOutput>;

// Status of an invoice or request.
enum InvoiceStatus : int {
  PR_UNPAID = 0,
  PR_EXPIRED = 1,
  PR_UNKNOWN = 2,
  PR_PAID = 3,
  PR_INFLIGHT = 4,
  PR_FAILED = 5,
  PR_ROUTING = 6,
};
// "Unpaid", "Expired", "Unknown", "Paid", "In progress", "Failed", "Computing route...";
// "Unknown" for any other number.
const char *invoice_status_text(int status);

// A request's status; `confirmations` of the coin that completed the payment when paid.
struct PaymentStatus {
  int status = PR_UNPAID;
  std::optional<int64_t> confirmations;
};

class Abstract_Wallet : public AddressSynchronizer, public TxWalletInfo {
 public:
  static constexpr int max_change_outputs = 3;
  static constexpr int gap_limit_for_change = 10;

  ~Abstract_Wallet() override;

  // ---- life
  // Loads keystores, checks the addresses, runs the history clean-up and prepares the
  // wallet state. Called once, right after construction.
  virtual void setup();
  void start_network(std::shared_ptr<WalletNetworkView> network) override;
  // Saves a keystore that asks to be rewritten, then the file.
  void stop() override;
  void save_db() override;
  std::optional<std::filesystem::path> save_backup();
  std::string basename() const;
  std::string diagnostic_name() const { return basename(); }
  WalletStorage *storage() const { return storage_.get(); }
  const WalletConfigView &config() const { return *config_; }
  std::string wallet_type() const;
  void set_up_to_date(bool up_to_date) override;
  // The history's; acquisition prices cached from the old block times are dropped.
  std::set<std::string> undo_verifications(const ChainHeaderView &chain, int above_height) override;
  // The history's, then labels from the invoices the transaction pays.
  bool add_transaction(const std::shared_ptr<const Transaction> &tx, bool allow_unrelated = false) override;
  // The history's, then "request_status" for every output paying a requested address.
  void receive_tx_callback(const std::string &txid, const std::shared_ptr<const Transaction> &tx,
                           int height) override;

  // ---- addresses
  std::vector<std::string> get_addresses() const override;
  bool is_mine(const std::string &address) const override;
  virtual std::vector<std::string> get_receiving_addresses(std::optional<int64_t> start = {},
                                                           std::optional<int64_t> stop = {}) const = 0;
  virtual std::vector<std::string> get_change_addresses(std::optional<int64_t> start = {},
                                                        std::optional<int64_t> stop = {}) const = 0;
  virtual bool is_change(const std::string &address) const;
  virtual std::optional<WalletAddressIndex> get_address_index(const std::string &address) const = 0;
  virtual std::string get_address_path_str(const std::string &address) const;
  virtual std::optional<std::string> get_redeem_script(const std::string &address) const = 0;
  virtual std::string get_txin_type(const std::string &address = {}) const = 0;
  virtual std::vector<std::string> get_public_keys(const std::string &address) const = 0;
  virtual std::string pubkeys_to_address(const std::vector<std::string> &pubkeys) const = 0;
  virtual std::string create_new_address(bool for_change);
  // Grows the address lists to the gap limit; nothing for imported wallets.
  void synchronize() override {}
  std::vector<std::string> get_unused_addresses() const;
  std::optional<std::string> get_unused_address() const;
  std::string get_receiving_address() const;
  std::string dummy_address() const;
  bool address_is_old(const std::string &address, int req_conf = 3) const;
  virtual std::vector<std::string> get_all_known_addresses_beyond_gap_limit() const { return {}; }
  // Throws InternalAddressCorruption when the address is not where its index says.
  void check_address_for_corruption(const std::string &address) const;
  void try_detecting_internal_addresses_corruption() const;
  virtual bool can_import_address() const { return false; }
  virtual bool can_import_privkey() const { return false; }
  virtual bool can_delete_address() const { return false; }
  virtual std::vector<std::string> import_addresses(const std::vector<std::string> &addresses,
                                                    std::vector<std::pair<std::string, std::string>> *bad = nullptr,
                                                    bool write_to_disk = true);
  std::string import_address(const std::string &address);
  virtual void delete_address(const std::string &address);

  // ---- payments
  std::vector<PartialTxInput> get_spendable_coins(const std::optional<std::vector<std::string>> &domain = {},
                                                  bool nonlocal_only = false, bool include_fuzo = false,
                                                  std::optional<int> min_rounds = {}, bool no_fuzo_data = false,
                                                  bool main_ks = false) const;
  // Throws NotEnoughFunds, NoDynamicFeeEstimates, MultipleSpendMaxTxOutputs, HalvorenError.
  PartialTransaction make_unsigned_transaction(const std::vector<PartialTxInput> &coins, const PaymentOutputs &outputs,
                                               const FeePolicy &fee = {},
                                               const std::optional<std::vector<std::string>> &change_addr = {},
                                               bool is_sweep = false, std::optional<int> min_rounds = {},
                                               bool no_fuzo_data = false, uint16_t tx_type = 0,
                                               const ExtraPayload &extra_payload = {}) const;
  PartialTransaction mktx(const PaymentOutputs &outputs, const Password &password, const FeePolicy &fee = {},
                          const std::optional<std::vector<std::string>> &change_addr = {},
                          const std::optional<std::vector<std::string>> &domain = {}, bool nonlocal_only = false,
                          std::optional<uint32_t> tx_version = {}, bool sign = true);
  // Command use: `fee` and `feerate` (mivs/kB) are exclusive; `domain_coins` are
  // outpoint texts.
  PartialTransaction create_transaction(const PaymentOutputs &outputs, std::optional<int64_t> fee,
                                        std::optional<int64_t> feerate,
                                        const std::optional<std::vector<std::string>> &change_addr,
                                        const std::optional<std::vector<std::string>> &domain_addr,
                                        const std::optional<std::vector<std::string>> &domain_coins, bool unsigned_,
                                        const Password &password, std::optional<uint32_t> locktime);
  std::vector<std::string> get_change_addresses_for_new_transaction(
      const std::optional<std::vector<std::string>> &preferred = {}, bool allow_reuse = true) const;
  std::optional<std::string> get_single_change_address_for_new_transaction(
      const std::optional<std::vector<std::string>> &preferred = {}, bool allow_reuse = true) const;
  int64_t relayfee() const;
  int64_t dust_threshold() const;
  // Fills in what the wallet knows about an input or output of its own.
  void add_input_info(PartialTxInput &txin) const override { add_input_info(txin, true); }
  void add_output_info(PartialTxOutput &txout) const override { add_output_info(txout, true); }
  void add_input_info(PartialTxInput &txin, bool only_der_suffix) const;
  // Without `with_prev_tx` only keys and script type are added (coin selection).
  void add_input_info(PartialTxInput &txin, bool only_der_suffix, bool with_prev_tx) const;
  void add_output_info(PartialTxOutput &txout, bool only_der_suffix) const;
  std::vector<std::pair<Bytes, Bip32Origin>> cosigner_xpubs() const override { return {}; }
  // The transaction with that txid, from the document or the network; checked to hash
  // to `txid`. nullptr when not found (or the network failed and that is to be ignored).
  std::shared_ptr<const Transaction> get_input_tx(const std::string &txid, bool ignore_network_issues = true) const;
  bool can_sign(const Transaction &tx) const;
  void sign_transaction(PartialTransaction &tx, const Password &password);
  std::optional<std::string> get_warning_for_risk_of_burning_coins_as_fees(const PartialTransaction &tx) const;

  // ---- keys and passwords
  bool has_password() const;
  bool can_have_keystore_encryption() const;
  bool has_keystore_encryption() const;
  bool has_storage_encryption() const;
  StorageEncryptionVersion get_available_storage_encryption_version() const;
  // Throws InvalidPassword.
  void check_password(const Password &password) const;
  // All or nothing: every keystore and the file change together, or nothing does.
  void update_password(const Password &old_pw, const Password &new_pw, bool encrypt_storage = true);
  std::string export_private_key(const std::string &address, const Password &password) const;
  virtual std::string export_private_key_for_path(const std::string &path, const Password &password) const;
  virtual std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> import_private_keys(
      const std::vector<std::string> &keys, const Password &password, bool write_to_disk = true);
  std::string import_private_key(const std::string &key, const Password &password);
  // The signature as hex. Throws HalvorenError for an address not in the wallet or a
  // watching-only wallet.
  std::string sign_message(const std::string &address, std::string_view message, const Password &password) const;
  // The same 65-byte compact signature as bytes.
  Bytes sign_message_bytes(const std::string &address, std::string_view message, const Password &password) const;
  // 65-byte compact recoverable signature of a raw 32-byte digest by the key of
  // `address`. Throws HalvorenError "sign_digest not implemented in keystore type <type>"
  // for keystores that cannot sign digests (hardware ones).
  Bytes sign_digest(const std::string &address, const Bytes &digest, const Password &password) const;
  Bytes decrypt_message(const std::string &pubkey_hex, std::string_view envelope, const Password &password) const;
  std::string get_seed(const Password &password) const;
  KeyStore *get_keystore() const;
  virtual std::vector<KeyStore *> get_keystores() const = 0;
  virtual std::string get_master_public_key() const;
  std::vector<std::string> get_master_public_keys() const;
  virtual bool is_watching_only() const = 0;
  virtual bool has_seed() const = 0;
  virtual std::string get_fingerprint() const = 0;
  virtual bool is_deterministic() const = 0;
  bool can_export() const;

  // ---- labels and marks
  bool set_label(const std::string &name, std::string text);
  std::string get_label(const std::string &key) const;
  std::string get_label_for_txid(const std::string &txid) const;
  std::map<std::string, std::string> get_all_labels() const;
  void import_labels(const std::filesystem::path &path);
  void export_labels(const std::filesystem::path &path) const;
  bool is_frozen_address(const std::string &address) const;
  bool is_frozen_coin(const std::string &outpoint) const;
  bool set_frozen_state_of_addresses(const std::vector<std::string> &addresses, bool freeze);
  void set_frozen_state_of_coins(const std::vector<std::string> &outpoints, bool freeze);
  bool is_address_reserved(const std::string &address) const;
  void set_reserved_state_of_address(const std::string &address, bool reserved);
  // The user's fiat value of a stored transaction in `currency`, which `fx` prices
  // (std::invalid_argument otherwise). Thousands separators are removed first. An
  // empty text, or one equal to default_fiat_value() once both are rounded to the
  // currency's precision, removes the user's value; another number is stored as typed.
  // Returns false, changing nothing, for a transaction that is not stored or a text
  // that is not a finite number.
  bool set_fiat_value(const std::string &txid, const std::string &currency, const std::string &text,
                      const FiatRates &fx);
  std::optional<std::string> get_fiat_value(const std::string &txid, const std::string &currency) const;

  // ---- payment requests and invoices
  // Both are kept as their stored records: {"type": 0, "message", "amount_sat" (mivs, or
  // "!" for an invoice spending everything), "exp" (seconds after "time", 0 = never),
  // "time", "id", "outputs" (legacy [type, address, value] triples), "height" (local
  // height when made)}. Requests live in "payment_requests" keyed by their address,
  // invoices in "invoices" keyed by id (with "invoices_ext" beside them).

  // An unsaved request for one output to `address`; id = first 10 hex digits of the
  // double SHA-256 of the address followed by the time.
  json::Value make_payment_request(const std::string &address, int64_t amount, const std::string &message,
                                   std::optional<int64_t> expiration = {}) const;
  // Stores the request under its address, labels the address with its message and
  // saves. Throws HalvorenError "Invalid Zuno address.", "Address not in wallet." or
  // "Address is reserved for Fuzo use.".
  void add_payment_request(const json::Value &request);
  std::optional<json::Value> get_request(const std::string &key) const;
  // Paid once the coins the address received since the request's height, most
  // confirmed first, reach the amount (with the confirmations of the last one needed);
  // else expired when the expiry has passed; else unpaid.
  PaymentStatus get_onchain_request_status(const json::Value &request) const;
  // The status of the request stored under `key`; PR_UNKNOWN when there is none.
  PaymentStatus get_request_status(const std::string &key) const;
  // The payment URI of the request: "zuno:<address>" with "amount", "message" (the
  // address's label), "time" and "exp" when set.
  std::string get_request_URI(const json::Value &request) const;
  // The request as shown to the user: "amount_BTC", "message", "timestamp",
  // "expiration", "status", "status_str", "amount_sat", "address", "URI",
  // "confirmations" when paid, and with a pay server configured "view_url" (and
  // "bip70_url" with TLS).
  json::Value export_request(const json::Value &request) const;
  // export_request of the request stored under `key`, if any.
  std::optional<json::Value> get_formatted_request(const std::string &key) const;
  // Oldest first.
  std::vector<json::Value> get_sorted_requests() const;
  // Whether a request was removed; remove_payment_request does not save.
  bool remove_payment_request(const std::string &address);
  bool delete_request(const std::string &key);
  void clear_requests();

  // An unsaved on-chain invoice paying `outputs` (amount "!" when one spends
  // everything); time and expiry from `uri_fields` ("time", "exp") when given.
  json::Value create_invoice(const PaymentOutputs &outputs, const std::string &message,
                             const std::optional<json::Value> &uri_fields = {}) const;
  // An unsaved on-chain invoice from a BIP 70 payment request as received (raw bytes):
  // its outputs and their sum, memo, time, expiry (0 when it never expires), "bip70" (the
  // hex) and "requestor" (the signer a verification named; null for an unverified
  // request, whose id is then its first address). Throws HalvorenError "cannot parse
  // payment request".
  json::Value create_invoice_from_bip70(const Bytes &raw, const std::optional<std::string> &requestor) const;
  // Stores the invoice under its id, registers its output scripts for paid detection
  // and saves. Throws HalvorenError "Unsupported invoice type" for anything but an
  // on-chain invoice.
  void save_invoice(const json::Value &invoice);
  // The extension kept beside an invoice: {"tx_type" (0), "extra_payload" (hex, ""),
  // "is_fuzo" (false)}.
  static json::Value create_invoice_ext(const std::string &key, bool is_fuzo = false, int tx_type = 0,
                                        const std::string &extra_payload = "");
  void save_invoice_ext(const std::string &key, const json::Value &ext, bool save = true);
  // The stored extension, or the default one.
  json::Value get_invoice_ext(const std::string &key) const;
  // The stored invoices whose outputs this transaction pays and that it helped pay.
  std::vector<json::Value> get_relevant_invoices_for_tx(const Transaction &tx) const;
  // Files of invoices and requests: a JSON list, written owner-only and atomically.
  // Imports check every record first and store nothing when one is malformed
  // (FileImportFailed); a request for an address that is not the wallet's is refused.
  void import_invoices(const std::filesystem::path &path);
  void export_invoices(const std::filesystem::path &path) const;
  // Each invoice merged with its extension.
  void export_invoices_with_ext(const std::filesystem::path &path) const;
  void import_requests(const std::filesystem::path &path);
  void export_requests(const std::filesystem::path &path) const;
  std::vector<json::Value> get_invoices() const;
  std::optional<json::Value> get_invoice(const std::string &key) const;
  bool delete_invoice(const std::string &key);
  // Empties the invoices and their extensions, and saves.
  void clear_invoices();
  // Paid when every output script received, from coins not mined at or below the
  // invoice's height, at least what the invoice asks of it ("!" counts as 1 miv); the
  // second item lists the txids of the coins counted.
  std::pair<bool, std::vector<std::string>> is_onchain_invoice_paid(const json::Value &invoice) const;
  int get_invoice_status(const json::Value &invoice) const;
  // "amount_BTC", "message", "timestamp", "expiration", "status", "status_str",
  // "amount_sat", "outputs", and "bip70" and "requestor" when the invoice has them.
  json::Value export_invoice(const json::Value &invoice) const;

  // ---- history views
  json::Array get_onchain_history(const std::optional<std::vector<std::string>> &domain = {},
                                  bool group_fuzo = false) const;
  std::pair<int, std::string> get_tx_status(const std::string &txid, const TxMinedInfo &info,
                                            std::optional<int64_t> islock) const;
  int64_t balance_at_timestamp(const std::optional<std::vector<std::string>> &domain, int64_t timestamp) const;
  Balance get_frozen_balance() const;
  // Status, amount, fee and what can be done with `tx`. Throws HalvorenError when an
  // input of the wallet has no known value (as get_wallet_delta).
  TxWalletDetails get_tx_info(const Transaction &tx) const;
  // On-chain records keyed by txid, ordered by "monotonic_timestamp", each with a running
  // "value" and "balance" (mivs) over that order; a missing "timestamp" takes the lock
  // time; "tx_type" is the type's display name when types are shown. With `fx`, each
  // record also gets the fiat fields (HistoryFiat).
  json::Object get_full_history(const std::optional<std::vector<std::string>> &onchain_domain = {},
                                bool group_fuzo = false, const FiatRates *fx = nullptr) const;
  // {"transactions": the full-history records with from <= time < to (a missing time
  // counts as now; a missing bound does not filter), each with "fee" and, with
  // `show_addresses`, "inputs" and "outputs"; "summary": start/end balance, incoming,
  // outgoing (mivs), start/end date when both bounds are given; empty without records}.
  // With `fx`, the records get the fiat fields and the summary "fiat_currency",
  // "fiat_incoming", "fiat_outgoing" (sums of the records' fiat values),
  // "fiat_start_balance", "fiat_end_balance" (the balances at the price of the start and
  // end dates), "fiat_start_value", "fiat_end_value" (those prices; unknown unless both
  // bounds are given, like the dates) and, when capital gains are wanted,
  // "fiat_capital_gains" (sum of the records' gains) and "fiat_unrealized_gains".
  json::Object get_detailed_history(std::optional<int64_t> from_timestamp = {},
                                    std::optional<int64_t> to_timestamp = {}, bool show_addresses = false,
                                    bool group_fuzo = false, const FiatRates *fx = nullptr) const;

  // ---- fiat values of the history
  // Prices are those of one coin in fx's currency; HistoryFiat (wallet_fiat.h) puts
  // them on the records.

  // value x the price of the transaction's time (see "fiat_rate"), `value` being the
  // transaction's effect on the wallet's funds.
  Decimal default_fiat_value(const std::string &txid, const FiatRates &fx) const;
  // Acquisition price of a coin of `value` mivs paid by `txid`: when that transaction
  // spent coins of the wallet, their average_price() x the coin's value; else the user's
  // fiat value of the transaction, shared among its coins in proportion to their value;
  // else value x the price at its block time. NaN when unknown. Walks the funding
  // chain without recursion, however long; finite prices whose whole chain is mined
  // (or valued by the user) are cached per (txid, currency, value).
  Decimal coin_price(const std::string &txid, int64_t value, const FiatRates &fx) const;
  // Acquisition price of one coin of the wallet's inputs of `txid`: the sum of their
  // coin prices over their value; NaN without wallet inputs.
  Decimal average_price(const std::string &txid, const FiatRates &fx) const;
  // Value of all the wallet's coins (mixing ones too) at the current price minus their
  // acquisition prices.
  Decimal unrealized_gains(const FiatRates &fx) const;
  // Drops the cached acquisition prices; call when the rates change or a reorganisation
  // moves mined transactions. set_fiat_value() drops them itself.
  void clear_coin_price_cache() const;

 private:
  friend class AcquisitionPrices;
  // "txid:currency:value" -> acquisition price of the coin; under lock.
  mutable std::map<std::string, Decimal> coin_price_cache_;

 protected:
  Abstract_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                  std::shared_ptr<const WalletConfigView> config);

  // Kind-specific loading and saving of the keystore(s).
  virtual void load_keystore() = 0;
  virtual void save_keystore() = 0;
  // New encrypted records of every keystore that may have a password, built on copies
  // (name → record); throws InvalidPassword and leaves the keystores untouched.
  virtual std::map<std::string, json::Object> keystore_records_for_password(const Password &old_pw,
                                                                            const Password &new_pw) const = 0;
  // Reloads the keystores from the document after their records changed.
  virtual void reload_keystores() { load_keystore(); }
  // Public keys and derivation paths of an input or output that is the wallet's.
  virtual void add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const = 0;
  virtual void add_output_sig_info(PartialTxOutput &txout, const std::string &address, bool only_der_suffix) const;
  // add_input_sig_info for the wallet's own addresses, the mixing manager's for mixing ones.
  void add_own_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const;
  // The address an index derives, for the corruption check; nothing when unknown.
  virtual std::optional<std::string> derive_address_at(const WalletAddressIndex &index) const { (void)index; return {}; }
  // Keystores other than the mixing one, for signing and key lookups.
  std::vector<KeyStore *> signing_keystores() const;
  // Every keystore that may sign the wallet's inputs, the mixing one included, in the
  // order they sign: ready ones first, the mixing keystore last among its equals.
  std::vector<KeyStore *> keystores_for_signing() const;
  // The main keystore and the derivation of one of the wallet's addresses; throws
  // "Address not in wallet. <address>" or "This is a watching-only wallet".
  std::pair<KeyStore *, KeyDerivation> signing_key_of(const std::string &address) const;
  // The address of a transaction's own keys beyond the lists (deterministic kinds).
  virtual std::optional<std::string> learn_address_from_keys(const PubkeyPathMap &paths,
                                                             const std::string &address) const {
    (void)paths; (void)address;
    return std::nullopt;
  }
  void check_first_address() const;
  std::vector<std::string> frozen_addresses() const;
  std::set<std::string> frozen_coins() const;
  bool use_change() const;
  bool multiple_change() const;
  void update_unused_change_addresses();
  void note_new_change_address(const std::string &address);
  int64_t estimate_fee_for_size(int64_t size) const;
  // Paid-invoice detection: the invoices' output scripts (hex → invoice ids).
  void rebuild_invoice_scripts();
  void register_invoice_scripts(const std::string &key, const json::Value &invoice);
  // A transaction just added that pays invoices with a message and has no label gets
  // their messages joined by "; ".
  void label_tx_from_invoices(const Transaction &tx);
  // add_payment_request's refusals of a request's address, and its storing (no save).
  void check_request_address(const std::string &address) const;
  void store_payment_request(const json::Value &request);

  std::shared_ptr<WalletStorage> storage_;
  std::shared_ptr<const WalletConfigView> config_;
  std::string txin_type_ = "p2pkh";
  std::unique_ptr<KeyStore> keystore_;
  mutable std::vector<std::string> unused_change_;  // not old yet; under lock
  std::map<std::string, std::set<std::string>> invoices_by_script_;  // under transaction_lock
};

// One keystore; watching-only when its keystore is.
class Simple_Wallet : public virtual Abstract_Wallet {
 public:
  std::vector<KeyStore *> get_keystores() const override;
  bool is_watching_only() const override;
  bool has_seed() const override;
  std::vector<std::string> get_public_keys(const std::string &address) const override;
  std::optional<std::string> get_redeem_script(const std::string &) const override { return std::nullopt; }
  std::string pubkeys_to_address(const std::vector<std::string> &pubkeys) const override;
  std::string get_txin_type(const std::string &address = {}) const override;

 protected:
  Simple_Wallet() : Abstract_Wallet(nullptr, nullptr, nullptr) {}
  void save_keystore() override;
  std::map<std::string, json::Object> keystore_records_for_password(const Password &old_pw,
                                                                    const Password &new_pw) const override;
};

class Imported_Wallet : public Simple_Wallet {
 public:
  Imported_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                  std::shared_ptr<const WalletConfigView> config);
  std::vector<std::string> get_addresses() const override;
  bool is_mine(const std::string &address) const override;
  std::vector<std::string> get_receiving_addresses(std::optional<int64_t> start = {},
                                                   std::optional<int64_t> stop = {}) const override;
  std::vector<std::string> get_change_addresses(std::optional<int64_t> = {}, std::optional<int64_t> = {}) const override {
    return {};
  }
  bool is_change(const std::string &) const override { return false; }
  std::optional<WalletAddressIndex> get_address_index(const std::string &address) const override;
  std::string get_address_path_str(const std::string &) const override { return {}; }
  std::vector<std::string> get_public_keys(const std::string &address) const override;
  std::string get_txin_type(const std::string &address = {}) const override;
  std::string get_fingerprint() const override { return ""; }
  bool is_watching_only() const override;
  bool has_seed() const override { return false; }
  bool is_deterministic() const override { return false; }
  std::string create_new_address(bool for_change) override;
  bool can_import_address() const override { return is_watching_only(); }
  bool can_import_privkey() const override { return keystore_ != nullptr; }
  bool can_delete_address() const override { return true; }
  std::vector<std::string> import_addresses(const std::vector<std::string> &addresses,
                                            std::vector<std::pair<std::string, std::string>> *bad = nullptr,
                                            bool write_to_disk = true) override;
  void delete_address(const std::string &address) override;
  std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> import_private_keys(
      const std::vector<std::string> &keys, const Password &password, bool write_to_disk = true) override;

 protected:
  void load_keystore() override;
  void add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const override;
};

// Addresses derived by index from the keystores, kept up to the gap limit.
class Deterministic_Wallet : public virtual Abstract_Wallet {
 public:
  void setup() override;
  std::vector<std::string> get_receiving_addresses(std::optional<int64_t> start = {},
                                                   std::optional<int64_t> stop = {}) const override;
  std::vector<std::string> get_change_addresses(std::optional<int64_t> start = {},
                                                std::optional<int64_t> stop = {}) const override;
  bool is_change(const std::string &address) const override;
  std::optional<WalletAddressIndex> get_address_index(const std::string &address) const override;
  std::string get_address_path_str(const std::string &address) const override;
  bool is_deterministic() const override { return true; }
  std::string create_new_address(bool for_change) override;
  void synchronize() override;
  int gap_limit() const;
  int min_acceptable_gap() const;
  bool change_gap_limit(int value);
  std::vector<std::string> get_all_known_addresses_beyond_gap_limit() const override;
  std::string export_private_key_for_path(const std::string &path, const Password &password) const override;
  // Public keys (hex) of the keystores at (change flag, n).
  virtual std::vector<std::string> derive_pubkeys(bool for_change, int64_t n) const = 0;
  std::string derive_address(bool for_change, int64_t n) const;

 protected:
  Deterministic_Wallet() : Abstract_Wallet(nullptr, nullptr, nullptr) {}
  std::optional<std::string> derive_address_at(const WalletAddressIndex &index) const override;
  std::optional<std::string> learn_address_from_keys(const PubkeyPathMap &paths,
                                                     const std::string &address) const override;
  // Paths and fingerprints of the keys of (change, n) as the keystores give them.
  void add_keys_and_paths(PubkeyPathMap &paths, std::vector<Bytes> &pubkeys, const AddressIndex &index,
                          bool only_der_suffix) const;
  std::optional<AddressIndex> index_of(const std::string &address) const;
  bool synchronize_sequence(bool for_change);

  // Addresses of the wallet's keys met in partial transactions beyond the lists.
  mutable std::map<std::string, AddressIndex> ephemeral_;  // under lock
};

class Simple_Deterministic_Wallet : public Simple_Wallet, public Deterministic_Wallet {
 public:
  std::vector<std::string> get_public_keys(const std::string &address) const override;
  std::string get_fingerprint() const override;
  std::vector<std::string> derive_pubkeys(bool for_change, int64_t n) const override;
  std::vector<std::pair<Bytes, Bip32Origin>> cosigner_xpubs() const override { return {}; }

 protected:
  Simple_Deterministic_Wallet() : Abstract_Wallet(nullptr, nullptr, nullptr) {}
  void load_keystore() override;
  void add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const override;
};

class Standard_Wallet : public Simple_Deterministic_Wallet {
 public:
  Standard_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                  std::shared_ptr<const WalletConfigView> config);
};

class Multisig_Wallet : public Deterministic_Wallet {
 public:
  Multisig_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                  std::shared_ptr<const WalletConfigView> config);
  int m() const { return m_; }
  int n() const { return n_; }
  std::vector<KeyStore *> get_keystores() const override;
  bool is_watching_only() const override;
  bool has_seed() const override;
  std::vector<std::string> get_public_keys(const std::string &address) const override;
  std::optional<std::string> get_redeem_script(const std::string &address) const override;
  std::string get_txin_type(const std::string & = {}) const override { return txin_type_; }
  std::string pubkeys_to_address(const std::vector<std::string> &pubkeys) const override;
  std::string get_fingerprint() const override;
  std::string get_master_public_key() const override;
  std::vector<std::string> derive_pubkeys(bool for_change, int64_t n) const override;
  std::vector<std::pair<Bytes, Bip32Origin>> cosigner_xpubs() const override;

 protected:
  void load_keystore() override;
  void save_keystore() override;
  std::map<std::string, json::Object> keystore_records_for_password(const Password &old_pw,
                                                                    const Password &new_pw) const override;
  void add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const override;

 private:
  int m_ = 0;
  int n_ = 0;
  std::map<std::string, std::unique_ptr<KeyStore>> keystores_;  // "x1/", "x2/", ... sorted as text
};

// ---- factory

// Builds the wallet kind named by "wallet_type" and runs its setup(). Throws
// WalletFileException "Unknown wallet type: <type>", or what loading throws.
std::unique_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                        std::shared_ptr<const WalletConfigView> config);
template <class T>
std::unique_ptr<T> make_wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                               std::shared_ptr<const WalletConfigView> config) {
  auto w = std::make_unique<T>(std::move(db), std::move(storage), std::move(config));
  w->setup();
  return w;
}

using WalletConstructor = std::function<std::unique_ptr<Abstract_Wallet>(
    std::shared_ptr<WalletDB>, std::shared_ptr<WalletStorage>, std::shared_ptr<const WalletConfigView>)>;
// "standard", "multisig", "imported" and what plug-ins add.
std::vector<std::string> wallet_types();
void register_wallet_type(const std::string &category);
void register_constructor(const std::string &wallet_type, WalletConstructor constructor);

// ---- creation

struct CreatedWallet {
  std::string seed;  // empty for a restored wallet
  std::unique_ptr<Abstract_Wallet> wallet;
  std::string msg;
};
// Refuses an existing file ("Remove the existing wallet first!").
CreatedWallet create_new_wallet(const std::filesystem::path &path, std::shared_ptr<const WalletConfigView> config,
                                std::string_view passphrase = {}, const Password &password = {},
                                bool encrypt_file = true, std::string_view seed_type = "standard",
                                std::optional<int> gap_limit = {});
CreatedWallet restore_wallet_from_text(std::string_view text, const std::filesystem::path &path,
                                       std::shared_ptr<const WalletConfigView> config,
                                       std::string_view passphrase = {}, const Password &password = {},
                                       bool encrypt_file = true, std::optional<int> gap_limit = {});

// 0 without a network; otherwise the chain height, now and then a little lower.
uint32_t get_locktime_for_new_transaction(const WalletNetworkView *network);

}  // namespace halvoren
