// Special transactions: the typed payload carried after the lock time when the upper
// half of the version field names a type, the payload kinds with their binary,
// dictionary and text forms, and the hooks that fill in and sign transaction-dependent
// payload fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/transactions/bcdatastream.h"

namespace halvoren {

class Transaction;
class PartialTransaction;

// Problems with the coin's special-transaction payloads.
class ZunoTxError : public SerializationError {
 public:
  ZunoTxError() : SerializationError("problem with Zuno serialize/deserialize") {}
  using SerializationError::SerializationError;
};

enum SpecTxType : uint16_t {
  STANDARD_TX = 0,
  SPEC_PRO_REG_TX = 1,
  SPEC_PRO_UP_SERV_TX = 2,
  SPEC_PRO_UP_REG_TX = 3,
  SPEC_PRO_UP_REV_TX = 4,
  SPEC_CB_TX = 5,
  SPEC_SUB_TX_REGISTER = 8,
  SPEC_SUB_TX_TOPUP = 9,
  SPEC_SUB_TX_RESET_KEY = 10,
  SPEC_SUB_TX_CLOSE_ACCOUNT = 11,
};

// Wallet-internal mixing transaction kinds; above every 16-bit on-chain type.
enum class FuzoTxTypes : int {
  NEW_DENOMS = 65536,
  NEW_COLLATERAL = 65537,
  DENOMINATE = 65538,
  PAY_COLLATERAL = 65539,
  FUZO = 65540,
  FUZO_MIXING_TXS = 65541,
  SPEND_FUZO_COINS = 65542,
  OTHER_FUZO_COINS = 65543,
};

const std::map<int, std::string> &SPEC_TX_NAMES();
// The display name, or the decimal number for a kind without one.
std::string spec_tx_name(int type);
// Whether `type` has a payload class.
bool has_payload_class(uint16_t type);

// Type from the first four bytes of a transaction (the version field, LE).
uint16_t tx_header_to_tx_type(const Bytes &header4);

struct TxOutPoint {
  Bytes hash;  // 32 bytes internal order, or empty when not set
  int64_t index = -1;

  bool is_null() const { return hash_is_null() && index == -1; }
  bool hash_is_null() const;
  void serialize(BCDataStream &out) const;
  static TxOutPoint read_vds(BCDataStream &in);
  json::Value to_dict() const;
  std::string to_str() const;
  bool operator==(const TxOutPoint &o) const = default;
};

struct ProTxService {
  std::string ip;
  int port = 0;
  std::string to_str() const;
  json::Value to_dict() const;
};

// Address text to its 16-byte field (IPv4 mapped); SerializationError on bad text.
Bytes serialize_ip(std::string_view ip);
// 16-byte field to text: dotted IPv4 for a mapped address, else IPv6.
std::string str_ip(const Bytes &field16);
// "[v6]:port" or "v4:port"; SerializationError otherwise.
std::pair<std::string, int> service_to_ip_port(std::string_view service);
uint16_t read_uint16_nbo(BCDataStream &in);
Bytes to_compact_size(int64_t size);
Bytes to_varbytes(const Bytes &b);
Bytes read_varbytes(BCDataStream &in);

// Mixing message records.
struct CTxIn {
  Bytes hash;  // 32, internal order
  uint32_t index = 0;
  Bytes scriptSig;
  uint32_t sequence = 0xFFFFFFFF;
  void serialize(BCDataStream &out) const;
  static CTxIn read_vds(BCDataStream &in);
  bool operator==(const CTxIn &) const = default;
};
struct CTxOut {
  int64_t value = 0;
  Bytes scriptPubKey;
  void serialize(BCDataStream &out) const;
  static CTxOut read_vds(BCDataStream &in);
  bool operator==(const CTxOut &) const = default;
};

// What payload signing needs from a wallet; the wallet implements it.
class PayloadSigningWallet {
 public:
  virtual ~PayloadSigningWallet() = default;
  // Addresses of the wallet's mature, confirmed, unspent coins at `outpoint` (txid display hex).
  virtual std::vector<std::string> collateral_coin_addresses(const std::string &txid_hex, uint32_t out_idx) const = 0;
  // 65-byte message signature (signed-message magic) by the key of `address`.
  virtual Bytes sign_message(const std::string &address, const Bytes &message,
                             const std::optional<std::string> &password) = 0;
  // 65-byte recoverable signature of a raw 32-byte digest by the key of `address`.
  virtual Bytes sign_digest(const std::string &address, const Bytes &digest,
                            const std::optional<std::string> &password) = 0;
  // The wallet's masternode records, found by registration hash (display hex).
  virtual std::optional<std::string> masternode_owner_address(const std::string &protx_hash_hex) const = 0;
  // 32-byte BLS operator secret, decoded with the password when stored encoded.
  virtual std::optional<Bytes> masternode_operator_secret(const std::string &protx_hash_hex,
                                                          const std::optional<std::string> &password) const = 0;
};

class ProTxBase;
// What the masternode manager takes from a confirmed provider transaction.
class ProTxConfirmationListener {
 public:
  virtual ~ProTxConfirmationListener() = default;
  virtual void on_protx_confirmed(const Transaction &tx, const ProTxBase &payload) = 0;
};

// One field of a payload layout, for the generic binary and dictionary forms.
struct PayloadField {
  enum Kind { U16, U16BE, U32, I64, FIXED, VAR, TEXT, IP, OUTPOINT, SIG_FIXED, SIG_VAR, QUORUM_ROOT };
  const char *name;
  Kind kind;
  size_t width;  // FIXED, SIG_FIXED, QUORUM_ROOT
  std::variant<uint16_t *, uint32_t *, int64_t *, Bytes *, std::string *, TxOutPoint *> ptr;
};

class ProTxBase {
 public:
  virtual ~ProTxBase() = default;
  virtual uint16_t tx_type() const = 0;
  virtual const char *class_name() const = 0;
  virtual std::unique_ptr<ProTxBase> clone() const = 0;
  // Binary form; `full` false leaves the signature out (the form hashed for signing).
  // Refuses fields of the wrong width with ZunoTxError.
  Bytes serialize(bool full = true) const;
  void read_vds(BCDataStream &in);
  json::Value to_dict() const;
  virtual std::string to_text() const = 0;
  std::string to_hex_str() const { return bh2u(serialize()); }
  // From hex of the bytes without length prefix.
  static std::unique_ptr<ProTxBase> create(uint16_t tx_type);

  virtual void update_with_tx_data(const Transaction &) {}
  virtual void check_after_tx_prepared(const Transaction &) const {}
  virtual void update_before_sign(const Transaction &, PayloadSigningWallet &, const std::optional<std::string> &) {}
  virtual void after_confirmation(const Transaction &, ProTxConfirmationListener &) {}

  bool operator==(const ProTxBase &o) const { return tx_type() == o.tx_type() && serialize() == o.serialize(); }

 protected:
  virtual std::vector<PayloadField> fields() = 0;
  std::vector<PayloadField> fields() const { return const_cast<ProTxBase *>(this)->fields(); }
};

// A payload object, or the raw bytes of a kind without class (empty: no payload).
// Copies are deep.
class ExtraPayload {
 public:
  ExtraPayload() = default;
  ExtraPayload(Bytes raw) : raw_(std::move(raw)) {}  // NOLINT
  ExtraPayload(std::unique_ptr<ProTxBase> obj) : obj_(std::move(obj)) {}  // NOLINT
  ExtraPayload(const ExtraPayload &o) : raw_(o.raw_), obj_(o.obj_ ? o.obj_->clone() : nullptr) {}
  ExtraPayload(ExtraPayload &&) noexcept = default;
  ExtraPayload &operator=(const ExtraPayload &o) {
    if (this != &o) {
      raw_ = o.raw_;
      obj_ = o.obj_ ? o.obj_->clone() : nullptr;
    }
    return *this;
  }
  ExtraPayload &operator=(ExtraPayload &&) noexcept = default;

  bool empty() const { return !obj_ && raw_.empty(); }
  ProTxBase *object() const { return obj_.get(); }
  template <class T>
  T *as() const { return dynamic_cast<T *>(obj_.get()); }
  const Bytes &raw() const { return raw_; }
  bool operator==(const ExtraPayload &o) const;

 private:
  Bytes raw_;
  std::unique_ptr<ProTxBase> obj_;
};

// Type 0: nothing is read. Otherwise the length-prefixed payload, which the kind's reader
// must consume exactly.
ExtraPayload read_extra_payload(BCDataStream &in, uint16_t tx_type);
// Payload bytes without the length prefix.
Bytes serialize_extra_payload(uint16_t tx_type, const ExtraPayload &payload);
// From hex of the payload bytes (no prefix): empty for type 0, raw for a kind without class.
ExtraPayload payload_from_hex_str(uint16_t tx_type, std::string_view hex);
json::Value payload_to_json(const ExtraPayload &payload);

class ZunoProRegTx : public ProTxBase {
 public:
  uint16_t version = 1;
  uint16_t type = 0;
  uint16_t mode = 0;
  TxOutPoint collateralOutpoint{Bytes(32, 0), -1};
  std::string ipAddress = "0.0.0.0";
  uint16_t port = 0;
  Bytes KeyIdOwner = Bytes(20, 0);
  Bytes PubKeyOperator = Bytes(48, 0);
  Bytes KeyIdVoting = Bytes(20, 0);
  uint16_t operatorReward = 0;
  Bytes scriptPayout;
  Bytes inputsHash = Bytes(32, 0);
  Bytes payloadSig;
  std::string payload_sig_msg_part;  // the signing prefix set by the masternode manager

  uint16_t tx_type() const override { return SPEC_PRO_REG_TX; }
  const char *class_name() const override { return "ZunoProRegTx"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoProRegTx>(*this); }
  std::string to_text() const override;
  void update_with_tx_data(const Transaction &tx) override;
  void check_after_tx_prepared(const Transaction &tx) const override;
  void update_before_sign(const Transaction &tx, PayloadSigningWallet &w, const std::optional<std::string> &pw) override;
  void after_confirmation(const Transaction &tx, ProTxConfirmationListener &m) override { m.on_protx_confirmed(tx, *this); }

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoProUpServTx : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes proTxHash = Bytes(32, 0);
  std::string ipAddress = "0.0.0.0";
  uint16_t port = 0;
  Bytes scriptOperatorPayout;
  Bytes inputsHash = Bytes(32, 0);
  Bytes payloadSig = Bytes(96, 0);

  uint16_t tx_type() const override { return SPEC_PRO_UP_SERV_TX; }
  const char *class_name() const override { return "ZunoProUpServTx"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoProUpServTx>(*this); }
  std::string to_text() const override;
  void update_with_tx_data(const Transaction &tx) override;
  void update_before_sign(const Transaction &tx, PayloadSigningWallet &w, const std::optional<std::string> &pw) override;
  void after_confirmation(const Transaction &tx, ProTxConfirmationListener &m) override { m.on_protx_confirmed(tx, *this); }

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoProUpRegTx : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes proTxHash = Bytes(32, 0);
  uint16_t mode = 0;
  Bytes PubKeyOperator = Bytes(48, 0);
  Bytes KeyIdVoting = Bytes(20, 0);
  Bytes scriptPayout;
  Bytes inputsHash = Bytes(32, 0);
  Bytes payloadSig = Bytes(65, 0);

  uint16_t tx_type() const override { return SPEC_PRO_UP_REG_TX; }
  const char *class_name() const override { return "ZunoProUpRegTx"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoProUpRegTx>(*this); }
  std::string to_text() const override;
  void update_with_tx_data(const Transaction &tx) override;
  void update_before_sign(const Transaction &tx, PayloadSigningWallet &w, const std::optional<std::string> &pw) override;
  void after_confirmation(const Transaction &tx, ProTxConfirmationListener &m) override { m.on_protx_confirmed(tx, *this); }

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoProUpRevTx : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes proTxHash = Bytes(32, 0);
  uint16_t reason = 0;
  Bytes inputsHash = Bytes(32, 0);
  Bytes payloadSig = Bytes(96, 0);

  uint16_t tx_type() const override { return SPEC_PRO_UP_REV_TX; }
  const char *class_name() const override { return "ZunoProUpRevTx"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoProUpRevTx>(*this); }
  std::string to_text() const override;
  void update_with_tx_data(const Transaction &tx) override;
  void update_before_sign(const Transaction &tx, PayloadSigningWallet &w, const std::optional<std::string> &pw) override;

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoCbTx : public ProTxBase {
 public:
  uint16_t version = 1;
  uint32_t height = 0;
  Bytes merkleRootMNList = Bytes(32, 0);
  Bytes merkleRootQuorums;  // only when version > 1

  uint16_t tx_type() const override { return SPEC_CB_TX; }
  const char *class_name() const override { return "ZunoCbTx"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoCbTx>(*this); }
  std::string to_text() const override;

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoSubTxRegister : public ProTxBase {
 public:
  uint16_t version = 1;
  std::string userName;
  Bytes pubKey = Bytes(48, 0);
  Bytes payloadSig = Bytes(96, 0);

  uint16_t tx_type() const override { return SPEC_SUB_TX_REGISTER; }
  const char *class_name() const override { return "ZunoSubTxRegister"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoSubTxRegister>(*this); }
  std::string to_text() const override;

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoSubTxTopup : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes regTxHash = Bytes(32, 0);

  uint16_t tx_type() const override { return SPEC_SUB_TX_TOPUP; }
  const char *class_name() const override { return "ZunoSubTxTopup"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoSubTxTopup>(*this); }
  std::string to_text() const override;

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoSubTxResetKey : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes regTxHash = Bytes(32, 0);
  Bytes hashPrevSubTx = Bytes(32, 0);
  int64_t creditFee = 0;
  Bytes newPubKey = Bytes(48, 0);
  Bytes payloadSig = Bytes(96, 0);

  uint16_t tx_type() const override { return SPEC_SUB_TX_RESET_KEY; }
  const char *class_name() const override { return "ZunoSubTxResetKey"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoSubTxResetKey>(*this); }
  std::string to_text() const override;

 protected:
  std::vector<PayloadField> fields() override;
};

class ZunoSubTxCloseAccount : public ProTxBase {
 public:
  uint16_t version = 1;
  Bytes regTxHash = Bytes(32, 0);
  Bytes hashPrevSubTx = Bytes(32, 0);
  int64_t creditFee = 0;
  Bytes payloadSig = Bytes(96, 0);

  uint16_t tx_type() const override { return SPEC_SUB_TX_CLOSE_ACCOUNT; }
  const char *class_name() const override { return "ZunoSubTxCloseAccount"; }
  std::unique_ptr<ProTxBase> clone() const override { return std::make_unique<ZunoSubTxCloseAccount>(*this); }
  std::string to_text() const override;

 protected:
  std::vector<PayloadField> fields() override;
};

// sha256d over every input's outpoint (internal-order hash, LE index), in input order.
Bytes compute_inputs_hash(const Transaction &tx);

}  // namespace halvoren
