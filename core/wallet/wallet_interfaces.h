// What the wallet layer needs from the layers above it: the network (server session,
// synchronizer, verifier, header chain, peer network), the event bus, the configuration,
// and the mixing and masternode managers. The upper layers implement these interfaces;
// the wallet never includes their headers.
//
// Every method may be called from any thread (event loop, GUI, command threads) unless
// its comment says otherwise; implementations synchronise themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/json.h"
#include "core/wallet/tx_mined_info.h"

namespace halvoren {

class Abstract_Wallet;
class AddressSynchronizer;
class KeyStore;
class Transaction;
class PartialTransaction;
class PartialTxInput;

// Block header hashes of the local chain, for checking stored verifications after a
// reorganisation.
class ChainHeaderView {
 public:
  virtual ~ChainHeaderView() = default;
  // Hex hash (display order) of the header at `height`; nullopt when the chain has no
  // header there.
  virtual std::optional<std::string> header_hash_at(int height) const = 0;
};

// One coin of a server's unspent list for a script hash, as the server states it.
struct ServerUnspent {
  std::string tx_hash;  // txid, display order hex
  int64_t tx_pos = 0;   // output index
  int64_t height = 0;   // 0: unconfirmed
  int64_t value = 0;    // mivs
};

// The wallet's view of the network it is started on. Attached by start_network and
// detached by stop; the wallet treats "has a view" as "a network is attached".
class WalletNetworkView : public ChainHeaderView {
 public:
  // Creates the synchronizer and the SPV verifier for `wallet` and subscribes the wallet
  // to "blockchain_updated" (AddressSynchronizer::on_blockchain_updated) and "zuno-islock"
  // (AddressSynchronizer::on_islock). Called once by start_network.
  virtual void start_wallet_jobs(AddressSynchronizer &wallet) = 0;
  // Asks the synchronizer and verifier to stop on the event loop and unsubscribes both
  // events. Does not wait.
  virtual void stop_wallet_jobs() = 0;

  // Height of the local header chain; nullopt while none is known.
  virtual std::optional<int> get_local_height() const = 0;
  // (requests sent, requests answered) of the wallet's synchronizer; (0, 0) without one.
  virtual std::pair<int64_t, int64_t> history_sync_state() const = 0;
  // Has the synchronizer follow the address (server subscription of its script hash).
  virtual void subscribe_address(const std::string &address) = 0;
  // Forgets the verifier's accepted or pending Merkle proof of the transaction.
  virtual void remove_spv_proof_for_tx(const std::string &txid) = 0;
  // Whether the peer network holds a recently received, verified instant lock for txid.
  virtual bool verify_on_recent_islocks(const std::string &txid) = 0;
  // Depth in bytes of the mempool above a fee rate in mivs per byte; nullopt without
  // fee histogram data.
  virtual std::optional<int64_t> fee_to_depth(double fee_per_byte) const = 0;
  // Raw transaction hex fetched from the main server. Blocks the calling thread (never
  // the event loop) for at most `timeout`; throws HalvorenError on failure or timeout.
  virtual std::string get_transaction(const std::string &txid, std::chrono::milliseconds timeout) = 0;
  // The main server's unspent coins of a script hash (hex, as address_to_scripthash gives
  // it), in the server's order. Blocks the calling thread (never the event loop) for at
  // most `timeout`; throws HalvorenError on failure or timeout. Only the types of the
  // records are checked: their values are the server's word.
  virtual std::vector<ServerUnspent> listunspent_for_scripthash(const std::string &scripthash,
                                                                std::chrono::milliseconds timeout) = 0;
  // Broadcasting is not offered here: it belongs to the network manager's own interface.
};

// Events the wallet raises; the upper layer forwards them to the event bus under the
// names given. Called on the thread that made the change, possibly under the wallet's
// locks: implementations only queue work (the bus posts to the event loop).
class WalletEventSink {
 public:
  virtual ~WalletEventSink() = default;
  // "new_transaction" (wallet, tx)
  virtual void on_new_transaction(AddressSynchronizer &, const std::shared_ptr<const Transaction> &) {}
  // "verified" (wallet, txid, mined info with confirmations)
  virtual void on_verified(AddressSynchronizer &, const std::string &, const TxMinedInfo &) {}
  // "verified-islock" (wallet, txid)
  virtual void on_verified_islock(AddressSynchronizer &, const std::string &) {}
  // "request_status" (wallet, address, status)
  virtual void on_request_status(AddressSynchronizer &, const std::string &, int) {}
  // "status": the up-to-date flag changed.
  virtual void on_status(AddressSynchronizer &) {}
};

// Configuration values the wallet layer reads. The shell adapts its configuration store.
class WalletConfigView {
 public:
  virtual ~WalletConfigView() = default;
  // The raw value of a configuration key, nullopt when unset.
  virtual std::optional<json::Value> get(std::string_view key) const = 0;

  // "show_zep2_tx_type": nullopt when unset (the history then decides the default).
  std::optional<bool> show_zep2_tx_type() const { return get_bool("show_zep2_tx_type"); }
  // "skipmerklecheck", default false.
  bool skipmerklecheck() const { return get_bool("skipmerklecheck").value_or(false); }
  // "confirmed_only", default false.
  bool confirmed_only() const { return get_bool("confirmed_only").value_or(false); }

  // A boolean key; a value of another type counts as unset.
  std::optional<bool> get_bool(std::string_view key) const;
  // A text key; a value of another type counts as unset.
  std::optional<std::string> get_string(std::string_view key) const;

  // Fee rate of new payments in mivs/kB; nullopt when no rate is available (no estimates
  // yet). The default reads a whole number under "fee_per_kb"; the shell applies its
  // full fee policy (dynamic estimates, levels).
  virtual std::optional<int64_t> fee_per_kb() const;
  // "coin_chooser_output_rounding", default false.
  bool coin_chooser_output_rounding() const { return get_bool("coin_chooser_output_rounding").value_or(false); }
};

// fee_per_kb × size / 1000, rounded half to even (mivs).
int64_t fee_for_size(int64_t fee_per_kb, int64_t size);

// What a wallet asks of its mixing manager. The defaults describe a wallet without
// mixing; `NoMixingManager` is that manager.
class MixingManagerHooks {
 public:
  virtual ~MixingManagerHooks() = default;

  virtual bool enabled() const { return false; }
  // Loads the mixing state from the document and drops inconsistent records; runs at
  // the end of the wallet's load clean-up.
  virtual void load_and_cleanup() {}
  virtual void start_network(WalletNetworkView &) {}
  // Stops the mixing worker threads (wallet stop).
  virtual void stop_threads() {}

  // A transaction entered the wallet for the first time / is being removed. Called under
  // both wallet locks, only when enabled().
  virtual void on_add_tx(const std::string & /*txid*/, const Transaction & /*tx*/) {}
  virtual void on_remove_tx(const std::string & /*txid*/) {}
  // After a server history of `address` was stored: adjust the subscriptions of spent
  // mixing addresses. Only when enabled().
  virtual void check_spent_addresses(const std::string & /*address*/,
                                     const std::vector<std::pair<std::string, int64_t>> & /*history*/) {}

  // Whether coins on mixing origin addresses count as mixing coins (rounds −2).
  virtual bool group_origin_coins_by_addr() const { return false; }
  // Whether the wallet kind cannot mix (then special types are hidden by default).
  virtual bool unsupported() const { return false; }
  // Whether the manager keeps a keystore of its own.
  virtual bool has_fuzo_keystore() const { return false; }
  // Whether the coin is probably a denomination made by a mixing transaction.
  virtual bool is_probable_denom(const PartialTxInput &) const { return false; }
  // Whether coins of rounds −3 ("other" coins) may be spent by mixing.
  virtual bool allow_others() const { return false; }

  // Generates addresses of the mixing keystore up to its gap limit.
  virtual void synchronize() {}
  // Throws InternalAddressCorruption when `address` is not where the mixing keystore
  // says it is.
  virtual void check_address(const std::string & /*address*/) const {}
  // The address reserved for a transaction being composed right now, if any.
  virtual std::optional<std::string> reserved_address() const { return std::nullopt; }
  // The wallet got its first password.
  virtual void on_first_password() {}
  // Re-encrypts the mixing keystore (old and new password; empty new: no encryption).
  virtual void update_keystore_password(const std::optional<std::string> & /*old_pw*/,
                                        const std::optional<std::string> & /*new_pw*/) {}

  // The mixing keystore, when the manager keeps one; it signs the wallet's inputs on
  // mixing addresses. Owned by the manager.
  virtual KeyStore *fuzo_keystore() const { return nullptr; }
  // Public keys, derivation paths and number of signatures of an input on a mixing
  // keystore address (is_fuzo_ks_address), as add_input_info does for the wallet's own.
  virtual void add_input_sig_info(PartialTxInput & /*txin*/, const std::string & /*address*/,
                                  bool /*only_der_suffix*/) const {}
};

class NoMixingManager final : public MixingManagerHooks {};

// What a wallet asks of its masternode manager.
class MasternodeManagerHooks {
 public:
  virtual ~MasternodeManagerHooks() = default;
  // Reads the wallet's masternode records; runs at the end of the load clean-up.
  virtual void load() {}
  virtual void start_network(WalletNetworkView &) {}
  // Re-encodes the stored operator keys with the new password (plain hex when empty).
  virtual void update_password(const std::optional<std::string> & /*old_pw*/,
                               const std::optional<std::string> & /*new_pw*/) {}
  // Owner address of the wallet's masternode registered by `protx_hash_hex` (display
  // order), for signing provider update payloads.
  virtual std::optional<std::string> owner_address(const std::string & /*protx_hash_hex*/) const {
    return std::nullopt;
  }
  // 32-byte BLS operator secret of that masternode, decoded with the password when
  // stored encoded; nullopt without the masternode or its key.
  virtual std::optional<std::vector<uint8_t>> operator_secret(const std::string & /*protx_hash_hex*/,
                                                              const std::optional<std::string> & /*password*/) const {
    return std::nullopt;
  }
};

class NoMasternodeManager final : public MasternodeManagerHooks {};

// The wallet layer's plug-in hook points. The plug-in framework implements this by
// running the hook of the same name in every enabled plug-in; it catches and logs what
// a plug-in throws, so these calls do not throw.
class WalletPluginHooks {
 public:
  virtual ~WalletPluginHooks() = default;
  // "set_label": a label of the wallet changed (an empty text: removed).
  virtual void set_label(Abstract_Wallet & /*wallet*/, const std::string & /*name*/, const std::string & /*text*/) {}
  // "make_unsigned_transaction": the wallet built an unsigned transaction and added its
  // information to it; a plug-in may add more (a cosigner's or a device's).
  virtual void make_unsigned_transaction(const Abstract_Wallet & /*wallet*/, PartialTransaction & /*tx*/) {}
};

// How each wallet gets its managers and event sink. The upper layers install their
// factories once at start-up; until then (and in tests) the No* managers and no sink
// are used.
struct WalletLayerHooks {
  std::function<std::unique_ptr<MixingManagerHooks>(AddressSynchronizer &)> make_mixing_manager;
  std::function<std::unique_ptr<MasternodeManagerHooks>(AddressSynchronizer &)> make_masternode_manager;
  std::shared_ptr<WalletEventSink> event_sink;
  // Plug-in hook points; none until the plug-in framework installs them.
  std::shared_ptr<WalletPluginHooks> plugin_hooks;
  // Receives the wallet layer's informational log lines (the shell's logger).
  std::function<void(std::string_view message)> log_info;
};
void set_wallet_layer_hooks(WalletLayerHooks hooks);
WalletLayerHooks wallet_layer_hooks();
// Passes a line to the installed log_info; nothing without one.
void wallet_log_info(std::string_view message);

}  // namespace halvoren
