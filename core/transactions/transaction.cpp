/*
 * Parses, edits, signs and serializes transactions in the network byte format and in a partially
 * signed form. A Transaction keeps its raw bytes and parses them lazily through ensure_parsed.
 * Each setter clears the cached bytes, txid and script index through invalidate(), and
 * serialize_as_bytes rebuilds them. PartialTransaction supplies its own clear_io and add_parsed_*
 * hooks, so parsing yields PartialTxInput and PartialTxOutput items that carry partial signatures,
 * keys, redeem scripts and PSBT metadata. Signing runs preimage_hash, then signature_hash, then
 * write_network with one input's script replaced, while input_script and finalize turn collected
 * signatures into a scriptSig. tx_from_any detects hex, base-43, base64 or binary input and
 * dispatches to PSBT or network parsing.
 */
#include "core/transactions/transaction.h"

#include <algorithm>
#include <charconv>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/base64.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"
#include "core/foundations/logging.h"

namespace halvoren {

// Supply limit in whole coins times COIN; parse_network rejects any output value above this.
int64_t max_output_value() { return TOTAL_COIN_SUPPLY_LIMIT_IN_BTC * COIN; }

namespace {

// Copies n bytes starting at p in reverse order; txids are held in display order and reversed only
// on the wire, and back again on parsing.
Bytes reversed(const uint8_t *p, size_t n) { return Bytes(std::make_reverse_iterator(p + n), std::make_reverse_iterator(p)); }

// Appends the low n bytes of v, least significant first: v=0x0102, n=2 gives 02 01, and any bytes
// above n are dropped.
void put_le(Bytes &out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Compact-size count: a single byte below 253, otherwise marker 253, 254 or 255 followed by 2, 4
// or 8 little-endian bytes; 300 gives FD 2C 01.
void put_compact(Bytes &out, uint64_t n) {
  if (n < 253) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x10000) {
    out.push_back(253);
    put_le(out, n, 2);
  } else if (n < 0x100000000ULL) {
    out.push_back(254);
    put_le(out, n, 4);
  } else {
    out.push_back(255);
    put_le(out, n, 8);
  }
}

// Byte length put_compact would write for n, so its thresholds must stay in step with put_compact;
// 300 gives 3.
size_t compact_len(uint64_t n) { return n < 253 ? 1 : n < 0x10000 ? 3 : n < 0x100000000ULL ? 5 : 9; }

// Script push prefix: a bare length byte below 0x4c, otherwise opcode 0x4c, 0x4d or 0x4e followed
// by a 1, 2 or 4 byte length. A 72-byte signature gets prefix 0x48, a 100-byte script gets 4c 64.
void push_data(Bytes &out, const Bytes &data) {
  // Signatures and keys are never 0/1-16 byte values that would take the short forms.
  size_t n = data.size();
  if (n < 0x4c) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    out.push_back(0x4c);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0x4d);
    put_le(out, n, 2);
  } else {
    out.push_back(0x4e);
    put_le(out, n, 4);
  }
  append(out, data);
}

// Round-trips the keys through hex because multisig_script works on hex text, then converts
// invalid_argument into UnknownTxinType, the error type that txid() and the estimators already
// handle.
Bytes multisig_script_bytes(const std::vector<Bytes> &pubkeys, int m) {
  std::vector<std::string> hex;
  hex.reserve(pubkeys.size());
  for (const auto &pk : pubkeys) hex.push_back(bh2u(pk));
  try {
    return bfh(multisig_script(hex, m));
  } catch (const std::invalid_argument &e) {
    throw UnknownTxinType(std::string("cannot construct multisig script: ") + e.what());
  }
}

// Function-local static, so the logger is fetched once on first use and shared by every later
// call.
Logger &tx_logger() {
  static Logger logger = get_logger("transaction");
  return logger;
}

}  // namespace

// ---------------------------------------------------------------- TxOutpoint

TxOutpoint TxOutpoint::from_str(std::string_view text) {
  // Splits at the last colon, so everything before it must be a 256-bit hash in hex and everything
  // after it is the index.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw SerializationError("invalid outpoint: missing ':'");
  std::string_view h = text.substr(0, colon), n = text.substr(colon + 1);
  if (!is_hash256_str(h)) throw SerializationError("invalid outpoint txid");
  uint64_t idx = 0;
  // The index must be non-empty decimal digits, consumed completely, and fit in 32 bits: "1x"
  // fails the end-pointer test and "4294967296" fails the range test.
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), idx);
  if (ec != std::errc() || p != n.data() + n.size() || n.empty() || idx > 0xFFFFFFFFULL)
    throw SerializationError("invalid outpoint index");
  // The txid is stored in the order it was written in text; serialize_to_network reverses it.
  return TxOutpoint(bfh(h), static_cast<uint32_t>(idx));
}

std::string TxOutpoint::to_str() const { return bh2u(txid) + ":" + std::to_string(out_idx); }

// JSON form is a two-element array of txid hex and index.
json::Value TxOutpoint::to_json() const { return json::Array{bh2u(txid), out_idx}; }

// Wire form is 36 bytes: the 32 txid bytes reversed, then the index as 4 little-endian bytes.
Bytes TxOutpoint::serialize_to_network() const {
  Bytes out = reversed(txid.data(), txid.size());
  put_le(out, out_idx, 4);
  return out;
}

// Coinbase means a txid of exactly 32 zero bytes; the output index plays no part in the test.
bool TxOutpoint::is_coinbase() const {
  return txid.size() == 32 && std::all_of(txid.begin(), txid.end(), [](uint8_t b) { return b == 0; });
}

// ---------------------------------------------------------------- TxOutput

TxOutput TxOutput::from_address_and_value(std::string_view address, int64_t value) {
  return TxOutput(bfh(address_to_script(address)), value);
}

// Legacy tuples tag the second field as an address or a hex script; the address form is converted
// to its script, and any other tag throws.
TxOutput TxOutput::from_legacy_tuple(int type, std::string_view addr_or_script, int64_t value) {
  if (type == TYPE_ADDRESS) return from_address_and_value(addr_or_script, value);
  if (type == TYPE_SCRIPT) {
    if (!is_hex_str(addr_or_script)) throw SerializationError("script is not hex");
    return TxOutput(bfh(addr_or_script), value);
  }
  throw SerializationError("unexptected legacy address type: " + std::to_string(type));
}

// Reads an 8-byte value and a length-prefixed script, and any bytes left after them make the whole
// buffer invalid.
TxOutput TxOutput::from_network_bytes(const Bytes &raw) {
  BCDataStream s = BCDataStream::view(raw.data(), raw.size());
  int64_t value = s.read_int64();
  Bytes script = s.read_varbytes();
  if (s.can_read_more()) throw SerializationError("extra junk at the end of TxOutput bytes");
  return TxOutput(std::move(script), value);
}

// Only P2PKH and P2SH scripts map back to an address; every other script gives nullopt, and
// callers then fall back to showing the script hex.
std::optional<std::string> TxOutput::address() const {
  if (auto h = match_p2pkh(scriptpubkey)) return hash160_to_p2pkh(*h);
  if (auto h = match_p2sh(scriptpubkey)) return hash160_to_p2sh(*h);
  return std::nullopt;
}

// Produces the tuple shape that from_legacy_tuple accepts: address form when the script has an
// address, hex script form otherwise.
json::Value TxOutput::to_legacy_tuple() const {
  if (auto a = address()) return json::Array{TYPE_ADDRESS, *a, value};
  return json::Array{TYPE_SCRIPT, bh2u(scriptpubkey), value};
}

std::string TxOutput::display_text() const {
  if (auto a = address()) return *a;
  return "SCRIPT " + bh2u(scriptpubkey);
}

Bytes TxOutput::serialize_to_network() const {
  Bytes out;
  // Same layout that from_network_bytes reads: 8-byte value, compact script length, script.
  put_le(out, static_cast<uint64_t>(value), 8);
  put_compact(out, scriptpubkey.size());
  append(out, scriptpubkey);
  return out;
}

json::Value TxOutput::to_json() const {
  json::Object o;
  o.set("scriptpubkey", bh2u(scriptpubkey));
  auto a = address();
  o.set("address", a ? json::Value(*a) : json::Value());
  // When spend_max is set the value is shown as "!" rather than as a number.
  o.set("value_sats", spend_max ? json::Value("!") : json::Value(value));
  return o;
}

// ---------------------------------------------------------------- TxInput

json::Value TxInput::to_json() const {
  json::Object o;
  o.set("prevout_hash", bh2u(prevout.txid));
  o.set("prevout_n", prevout.out_idx);
  o.set("coinbase", is_coinbase_output);
  o.set("nsequence", nsequence);
  // scriptSig is included only when one is present.
  if (script_sig) o.set("scriptSig", bh2u(*script_sig));
  return o;
}

namespace {
// Renders a derivation path; the top bit marks a hardened step, printed with an apostrophe after
// the lower 31 bits, so {0x8000002C, 5} gives "m/44'/5".
std::string path_text(const std::vector<uint32_t> &path) {
  std::string s = "m";
  for (uint32_t e : path) {
    s += "/" + std::to_string(e & 0x7FFFFFFF);
    if (e & 0x80000000) s += "'";
  }
  return s;
}

// Keyed by public key hex, each entry pairs the hex of the stored bytes with the rendered path.
json::Value paths_json(const PubkeyPathMap &paths) {
  json::Object o;
  for (const auto &[pk, p] : paths) o.set(bh2u(pk), json::Array{bh2u(p.first), path_text(p.second)});
  return o;
}

json::Value unknown_json(const std::map<Bytes, Bytes> &unknown) {
  json::Object o;
  for (const auto &[k, v] : unknown) o.set(bh2u(k), bh2u(v));
  return o;
}

// Maps an empty optional to JSON null and a set one to its value.
template <class T>
json::Value opt(const std::optional<T> &v) {
  return v ? json::Value(*v) : json::Value();
}
}  // namespace

// Copies only the outpoint, nsequence and coinbase flag; the second constructor argument is left
// empty.
PartialTxInput PartialTxInput::from_txin(const TxInput &txin) {
  return PartialTxInput(txin.prevout, std::nullopt, txin.nsequence, txin.is_coinbase_output);
}

// Swaps the new transaction in before validating because validate_data reads utxo_; if validation
// throws, the previous utxo is restored and the error rethrown, so a mismatching transaction never
// stays attached.
void PartialTxInput::set_utxo(std::shared_ptr<const Transaction> tx) {
  auto old = std::move(utxo_);
  utxo_ = std::move(tx);
  try {
    validate_data();
  } catch (...) {
    utxo_ = std::move(old);
    throw;
  }
}

// trusted_value takes priority; otherwise the amount comes from the attached utxo's output at the
// prevout index, if that index exists.
std::optional<int64_t> PartialTxInput::value() const {
  if (trusted_value) return trusted_value;
  if (utxo_ && prevout.out_idx < utxo_->num_outputs()) return utxo_->txout(prevout.out_idx).value;
  return std::nullopt;
}

// Unlike address(), the utxo output is preferred here and trusted_address is the fallback.
std::optional<Bytes> PartialTxInput::scriptpubkey() const {
  if (utxo_ && prevout.out_idx < utxo_->num_outputs()) return utxo_->txout(prevout.out_idx).scriptpubkey;
  if (trusted_address) return bfh(address_to_script(*trusted_address));
  return std::nullopt;
}

std::optional<std::string> PartialTxInput::address() const {
  if (trusted_address) return trusted_address;
  if (utxo_ && prevout.out_idx < utxo_->num_outputs()) return utxo_->txout(prevout.out_idx).address();
  return std::nullopt;
}

// Coinbase inputs and inputs with a scriptSig count as complete. p2pk and p2pkh need any one
// partial signature, and p2sh needs at least num_sig of them, so a 2-of-3 input holding one
// signature is incomplete. Any other script type is never complete.
bool PartialTxInput::is_complete() const {
  if (is_coinbase_input()) return true;
  if (script_sig) return true;
  if (script_type == "p2pk" || script_type == "p2pkh") return !part_sigs.empty();
  if (script_type == "p2sh") return num_sig > 0 && static_cast<int>(part_sigs.size()) >= num_sig;
  return false;
}

// Returns (signatures held, signatures required); a complete input reports 1/1 whatever its real
// signature count.
std::pair<int, int> PartialTxInput::signature_count() const {
  if (is_complete()) return {1, 1};
  int required = script_type == "p2sh" ? num_sig : 1;
  return {static_cast<int>(part_sigs.size()), required};
}

// The flag argument is unused. An attached utxo must hash to the prevout txid, and a utxo with no
// txid also fails. A redeem script must yield the input's known address, and an unknown address
// skips that check.
void PartialTxInput::validate_data(bool) const {
  if (utxo_) {
    auto id = utxo_->txid();
    if (!id || bfh(*id) != prevout.txid)
      throw PSBTInputConsistencyFailure(
          "PSBT input validation: If an UTXO is provided, its hash must match the hash specified in the prevout");
  }
  if (redeem_script) {
    auto addr = address();
    if (addr && redeem_script_to_address("p2sh", bh2u(*redeem_script)) != *addr)
      throw PSBTInputConsistencyFailure(
          "PSBT input validation: If a redeemScript is provided, the scriptPubKey must be for that redeemScript");
  }
}

// A present scriptSig makes the partial fields redundant, so they are dropped. An incomplete input
// keeps all its fields. A complete one gets a real scriptSig from input_script, without
// estimation, before the fields are cleared.
void PartialTxInput::finalize() {
  auto clear_fields = [this] {
    part_sigs.clear();
    sighash.reset();
    bip32_paths.clear();
    redeem_script.reset();
  };
  if (script_sig) {
    clear_fields();
    return;
  }
  if (!is_complete()) return;
  script_sig = input_script(*this, false);
  clear_fields();
}

// Fields from other win on conflict, and the utxo goes through set_utxo so a mismatch throws.
// Script type, num_sig and pubkeys are copied only when ours is unknown. The closing finalize
// turns the input into a scriptSig once the merged signatures suffice.
void PartialTxInput::combine_with_other_txin(const PartialTxInput &other) {
  if (prevout != other.prevout) throw SerializationError("cannot combine inputs of different outpoints");
  if (other.script_sig) script_sig = other.script_sig;
  if (other.utxo_) set_utxo(other.utxo_);
  for (const auto &[k, v] : other.part_sigs) part_sigs[k] = v;
  if (other.sighash) sighash = other.sighash;
  for (const auto &[k, v] : other.bip32_paths) bip32_paths[k] = v;
  if (other.redeem_script) redeem_script = other.redeem_script;
  for (const auto &[k, v] : other.unknown) unknown[k] = v;
  if (script_type == "unknown" && other.script_type != "unknown") {
    script_type = other.script_type;
    num_sig = other.num_sig;
    pubkeys = other.pubkeys;
  }
  finalize();
}

json::Value PartialTxInput::to_json() const {
  // Starts from the base input JSON and adds the partial fields to the same object.
  json::Value v = TxInput::to_json();
  json::Object &o = v.as_object();
  o.set("height", opt(block_height));
  o.set("value_sats", opt(value()));
  o.set("address", opt(address()));
  // The attached utxo is embedded as its serialize() text.
  o.set("utxo", utxo_ ? json::Value(utxo_->serialize()) : json::Value());
  o.set("sighash", opt(sighash));
  o.set("redeem_script", redeem_script ? json::Value(bh2u(*redeem_script)) : json::Value());
  json::Object sigs;
  for (const auto &[k, s] : part_sigs) sigs.set(bh2u(k), bh2u(s));
  o.set("part_sigs", std::move(sigs));
  o.set("bip32_paths", paths_json(bip32_paths));
  o.set("unknown_psbt_fields", unknown_json(unknown));
  o.set("islock", opt(islock));
  o.set("fuzo_rounds", opt(fuzo_rounds));
  o.set("is_fuzo_ks", is_fuzo_ks);
  o.set("prevout_timestamp", opt(prevout_timestamp));
  return v;
}

PartialTxOutput PartialTxOutput::from_txout(const TxOutput &txout) {
  PartialTxOutput o(txout.scriptpubkey, txout.value);
  o.spend_max = txout.spend_max;
  return o;
}

// No matching check happens here; combine_with_other_psbt compares both unsigned serializations
// before pairing outputs by index.
void PartialTxOutput::combine_with_other_txout(const PartialTxOutput &other) {
  if (other.redeem_script) redeem_script = other.redeem_script;
  for (const auto &[k, v] : other.bip32_paths) bip32_paths[k] = v;
  for (const auto &[k, v] : other.unknown) unknown[k] = v;
}

json::Value PartialTxOutput::to_json() const {
  json::Value v = TxOutput::to_json();
  json::Object &o = v.as_object();
  o.set("redeem_script", redeem_script ? json::Value(bh2u(*redeem_script)) : json::Value());
  o.set("bip32_paths", paths_json(bip32_paths));
  o.set("unknown_psbt_fields", unknown_json(unknown));
  return v;
}

// ---------------------------------------------------------------- scripts

Bytes input_script(const TxInput &txin, bool estimate_size) {
  // An existing scriptSig is returned unchanged. Coinbase inputs and plain TxInput objects that
  // are not PartialTxInput get an empty script.
  if (txin.script_sig) return *txin.script_sig;
  if (txin.is_coinbase_input()) return {};
  const auto *in = dynamic_cast<const PartialTxInput *>(&txin);
  if (!in) return {};
  std::string type = in->script_type;
  // When estimating an input of unknown type, the address prefix decides the shape: P2PKH is sized
  // as p2pkh, P2SH gets a fixed placeholder, and any other prefix throws.
  if (estimate_size && (type == "address" || type == "unknown")) {
    auto addr = in->address();
    if (!addr) throw UnknownTxinType("cannot construct scriptSig for txin_type: " + type);
    auto [ver, h160] = b58_address_to_hash160(*addr);
    if (ver == net().ADDRTYPE_P2PKH) {
      type = "p2pkh";
    } else if (ver == net().ADDRTYPE_P2SH) {
      // Nothing known of the redeem script: a push of [OP_0, 20-byte key hash].
      Bytes inner{0x00, 0x14};
      // Zero-fills after the 00 14 header to 22 bytes, and the hash of the first key overwrites
      // the zeros when a key is known.
      inner.resize(22, 0);
      if (!in->pubkeys.empty()) {
        Bytes h = hash_160(in->pubkeys[0]);
        std::copy(h.begin(), h.end(), inner.begin() + 2);
      }
      Bytes out;
      // A 22-byte push gets a single length byte 0x16, giving 23 bytes in all.
      push_data(out, inner);
      return out;
    } else {
      throw UnknownTxinType("unrecognized address: " + *addr);
    }
  }
  // Keys and signatures, with dummies when estimating.
  std::vector<Bytes> pubkeys = in->pubkeys;
  // At least one signature is always expected, so single-key types with num_sig 0 still take one.
  int m = std::max(1, in->num_sig);
  // Estimation swaps in zero keys of the first key's length (33 if none), at least one of them,
  // keeping the byte count realistic without real keys.
  if (estimate_size) {
    size_t klen = pubkeys.empty() ? 33 : pubkeys[0].size();
    size_t n = std::max<size_t>(1, pubkeys.size());
    pubkeys.assign(n, Bytes(klen, 0));
  }
  std::vector<Bytes> sigs;
  // Walks the real keys rather than the dummies, so signatures come out in key order and at most m
  // of them.
  for (const auto &pk : in->pubkeys) {
    if (static_cast<int>(sigs.size()) == m) break;  // exactly m, in key order
    auto it = in->part_sigs.find(pk);
    if (it != in->part_sigs.end()) sigs.push_back(it->second);
  }
  if (estimate_size)
    while (static_cast<int>(sigs.size()) < m) sigs.emplace_back(72, 0);
  Bytes out;
  if (type == "p2pkh") {
    if (sigs.empty() || pubkeys.empty()) throw UnknownTxinType("cannot construct scriptSig for txin_type: p2pkh");
    push_data(out, sigs[0]);
    push_data(out, pubkeys[0]);
    return out;
  }
  if (type == "p2pk") {
    if (sigs.empty()) throw UnknownTxinType("cannot construct scriptSig for txin_type: p2pk");
    push_data(out, sigs[0]);
    return out;
  }
  if (type == "p2sh") {
    // A leading 0x00 byte comes before the signature pushes, and the multisig redeem script is
    // pushed last.
    out.push_back(0x00);
    for (const auto &s : sigs) push_data(out, s);
    // The threshold is capped at the key count, so the script never asks for more signatures than
    // it has keys.
    Bytes redeem = multisig_script_bytes(pubkeys, std::min<int>(m, static_cast<int>(pubkeys.size())));
    push_data(out, redeem);
    return out;
  }
  throw UnknownTxinType("cannot construct scriptSig for txin_type: " + type);
}

// The script put into the signing preimage: a provided redeem script verbatim, after rejecting any
// OP_CODESEPARATOR, or else a script rebuilt from the script type and keys.
Bytes get_preimage_script(const PartialTxInput &txin) {
  if (txin.redeem_script) {
    for (const auto &op : script_GetOp(*txin.redeem_script))
      if (op.op == static_cast<uint8_t>(opcodes::OP_CODESEPARATOR))
        throw UnknownTxinType("OP_CODESEPARATOR black magic is not supported");
    return *txin.redeem_script;
  }
  if (txin.script_type == "p2sh") return multisig_script_bytes(txin.pubkeys, txin.num_sig);
  if (txin.script_type == "p2pkh" && !txin.pubkeys.empty())
    return bfh(pubkeyhash_to_p2pkh_script(bh2u(hash_160(txin.pubkeys[0]))));
  if (txin.script_type == "p2pk" && !txin.pubkeys.empty())
    return bfh(public_key_to_p2pk_script(bh2u(txin.pubkeys[0])));
  throw UnknownTxinType("cannot construct preimage_script for txin_type: " + txin.script_type);
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction() = default;
Transaction::~Transaction() = default;

// Surrounding whitespace is trimmed. Empty text leaves an empty transaction and non-hex text
// throws. Parsing waits until a getter first needs the fields.
Transaction::Transaction(std::string_view hex) {
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  if (hex.empty()) return;
  if (!is_hex_str(hex)) throw SerializationError("transaction text is not hex");
  raw_ = bfh(hex);
  raw_valid_ = true;
  parsed_ = false;
}

// Keeps the bytes as the cached serialization and defers parsing; an empty buffer leaves a default
// transaction.
Transaction::Transaction(Bytes raw) {
  if (raw.empty()) return;
  raw_ = std::move(raw);
  raw_valid_ = true;
  parsed_ = false;
}

// The script index is not copied; it is rebuilt lazily on the copy's first lookup.
Transaction::Transaction(const Transaction &o)
    : raw_(o.raw_), raw_valid_(o.raw_valid_), parsed_(o.parsed_), version_(o.version_), locktime_(o.locktime_),
      tx_type_(o.tx_type_), extra_payload_(o.extra_payload_), cached_txid_(o.cached_txid_),
      plain_inputs_(o.plain_inputs_), plain_outputs_(o.plain_outputs_) {}

// The target's script index is reset because it described the target's old outputs.
Transaction &Transaction::operator=(const Transaction &o) {
  if (this == &o) return *this;
  raw_ = o.raw_;
  raw_valid_ = o.raw_valid_;
  parsed_ = o.parsed_;
  version_ = o.version_;
  locktime_ = o.locktime_;
  tx_type_ = o.tx_type_;
  extra_payload_ = o.extra_payload_;
  cached_txid_ = o.cached_txid_;
  script_to_idxs_.reset();
  plain_inputs_ = o.plain_inputs_;
  plain_outputs_ = o.plain_outputs_;
  return *this;
}

// Dropping raw_ forces the next serialization to be rebuilt from fields; the txid and script index
// depend on those fields too.
void Transaction::invalidate() const {
  raw_valid_ = false;
  raw_.clear();
  cached_txid_.reset();
  script_to_idxs_.reset();
}

// Each setter parses first: otherwise a later lazy parse would overwrite the new value, or find
// raw_ already cleared.
uint32_t Transaction::version() const { ensure_parsed(); return version_; }
void Transaction::set_version(uint32_t v) { ensure_parsed(); version_ = v; invalidate(); }
uint32_t Transaction::locktime() const { ensure_parsed(); return locktime_; }
void Transaction::set_locktime(uint32_t v) { ensure_parsed(); locktime_ = v; invalidate(); }
uint16_t Transaction::tx_type() const { ensure_parsed(); return tx_type_; }
void Transaction::set_tx_type(uint16_t t) { ensure_parsed(); tx_type_ = t; invalidate(); }
const ExtraPayload &Transaction::extra_payload() const { ensure_parsed(); return extra_payload_; }
void Transaction::set_extra_payload(ExtraPayload p) { ensure_parsed(); extra_payload_ = std::move(p); invalidate(); }
// Invalidates before handing out the reference, since the caller may change the payload through
// it.
ExtraPayload &Transaction::extra_payload_mut() { ensure_parsed(); invalidate(); return extra_payload_; }

size_t Transaction::num_inputs() const { ensure_parsed(); return plain_inputs_.size(); }
size_t Transaction::num_outputs() const { ensure_parsed(); return plain_outputs_.size(); }
// Uses at(), so an out-of-range index throws.
const TxInput &Transaction::txin(size_t i) const { ensure_parsed(); return plain_inputs_.at(i); }
const TxOutput &Transaction::txout(size_t i) const { ensure_parsed(); return plain_outputs_.at(i); }

// Returns copies as base TxInput values, not references into the transaction.
std::vector<TxInput> Transaction::inputs() const {
  std::vector<TxInput> v;
  size_t n = num_inputs();
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<const TxInput &>(txin(i)));
  return v;
}

std::vector<TxOutput> Transaction::outputs() const {
  std::vector<TxOutput> v;
  size_t n = num_outputs();
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<const TxOutput &>(txout(i)));
  return v;
}

// Rebuilds through the clear_io and add_parsed_input hooks, which PartialTransaction also defines,
// then drops cached bytes.
void Transaction::set_inputs(std::vector<TxInput> inputs) {
  ensure_parsed();
  clear_io(true, false);
  for (auto &in : inputs) add_parsed_input(std::move(in));
  invalidate();
}

void Transaction::set_outputs(std::vector<TxOutput> outputs) {
  ensure_parsed();
  clear_io(false, true);
  for (auto &out : outputs) add_parsed_output(std::move(out));
  invalidate();
}

void Transaction::clear_io(bool ins, bool outs) const {
  if (ins) plain_inputs_.clear();
  if (outs) plain_outputs_.clear();
}
void Transaction::add_parsed_input(TxInput &&in) const { plain_inputs_.push_back(std::move(in)); }
void Transaction::add_parsed_output(TxOutput &&out) const { plain_outputs_.push_back(std::move(out)); }

// Header layout: when the upper 16 bits are non-zero and the lower 16 are at least 3, they are the
// type and version. Otherwise all 32 bits are the version and the type is 0. So 0x00050003 gives
// version 3, type 5, and 0x00050002 gives version 0x00050002, type 0.
void Transaction::parse_network(BCDataStream &s, bool whole_buffer) const {
  uint32_t header = s.read_uint32();
  uint16_t type = static_cast<uint16_t>(header >> 16);
  if (type != 0 && (header & 0xFFFF) >= 3) {
    version_ = header & 0xFFFF;
    tx_type_ = type;
  } else {
    version_ = header;
    tx_type_ = 0;
  }
  clear_io(true, true);
  size_t n_in = s.read_count(41);
  // A transaction with no inputs is rejected here.
  if (n_in == 0) throw SerializationError("tx needs to have at least 1 input");
  for (size_t i = 0; i < n_in; ++i) {
    TxInput in;
    // Wire txids are reversed back into display order.
    in.prevout.txid = reversed(s.read_span(32), 32);
    in.prevout.out_idx = s.read_uint32();
    in.script_sig = s.read_varbytes();
    in.nsequence = s.read_uint32();
    add_parsed_input(std::move(in));
  }
  size_t n_out = s.read_count(9);
  if (n_out == 0) throw SerializationError("tx needs to have at least 1 output");
  for (size_t i = 0; i < n_out; ++i) {
    TxOutput out;
    out.value = s.read_int64();
    // Output values must lie in [0, max_output_value()].
    if (out.value > max_output_value()) throw SerializationError("invalid output amount (too large)");
    if (out.value < 0) throw SerializationError("invalid output amount (negative)");
    out.scriptpubkey = s.read_varbytes();
    add_parsed_output(std::move(out));
  }
  locktime_ = s.read_uint32();
  // Only typed transactions carry an extra payload after the locktime.
  extra_payload_ = tx_type_ ? read_extra_payload(s, tx_type_) : ExtraPayload();
  // With whole_buffer set, trailing bytes after the transaction are an error.
  if (whole_buffer && s.can_read_more()) throw SerializationError("extra junk at the end");
}

// Idempotent; an empty raw_ marks the transaction parsed with default fields.
void Transaction::deserialize() const {
  if (parsed_) return;
  if (raw_.empty()) {
    parsed_ = true;
    return;
  }
  BCDataStream s = BCDataStream::view(raw_.data(), raw_.size());
  parse_network(s, true);
  parsed_ = true;
}

// With override_script, every input's script is written empty except the one at override_idx,
// which is the signing preimage layout. Without it, include_sigs=false blanks every script.
// Otherwise each input's scriptSig is used, or built by input_script, with dummies if estimating.
void Transaction::write_network(Bytes &out, bool estimate_size, bool include_sigs, size_t override_idx,
                                const Bytes *override_script) const {
  ensure_parsed();
  if (tx_type_) {
    // Typed transactions write version and type as two 16-bit halves, matching the split in
    // parse_network.
    put_le(out, version_ & 0xFFFF, 2);
    put_le(out, tx_type_, 2);
  } else {
    put_le(out, version_, 4);
  }
  size_t n_in = num_inputs();
  put_compact(out, n_in);
  for (size_t i = 0; i < n_in; ++i) {
    const TxInput &in = txin(i);
    const Bytes &h = in.prevout.txid;
    // A txid of the wrong length would break the 36-byte outpoint layout, so it throws.
    if (h.size() != 32) throw SerializationError("outpoint txid must be 32 bytes");
    out.insert(out.end(), h.rbegin(), h.rend());
    put_le(out, in.prevout.out_idx, 4);
    if (override_script) {
      const Bytes empty;
      const Bytes &sc = i == override_idx ? *override_script : empty;
      put_compact(out, sc.size());
      append(out, sc);
    } else if (!include_sigs) {
      out.push_back(0);
    } else if (in.script_sig) {
      put_compact(out, in.script_sig->size());
      append(out, *in.script_sig);
    } else {
      Bytes sc = input_script(in, estimate_size);
      put_compact(out, sc.size());
      append(out, sc);
    }
    put_le(out, in.nsequence, 4);
  }
  size_t n_out = num_outputs();
  put_compact(out, n_out);
  for (size_t i = 0; i < n_out; ++i) {
    const TxOutput &o = txout(i);
    put_le(out, static_cast<uint64_t>(o.value), 8);
    put_compact(out, o.scriptpubkey.size());
    append(out, o.scriptpubkey);
  }
  put_le(out, locktime_, 4);
  // The payload is written with a compact length prefix.
  if (tx_type_) {
    Bytes payload = serialize_extra_payload(tx_type_, extra_payload_);
    put_compact(out, payload.size());
    append(out, payload);
  }
}

// The cached raw_ serves only the exact signed form; estimates and unsigned forms are always
// rebuilt.
Bytes Transaction::serialize_to_network_bytes(bool estimate_size, bool include_sigs) const {
  if (!estimate_size && include_sigs && raw_valid_) return raw_;
  Bytes out;
  write_network(out, estimate_size, include_sigs);
  return out;
}

std::string Transaction::serialize_to_network(bool estimate_size, bool include_sigs) const {
  return bh2u(serialize_to_network_bytes(estimate_size, include_sigs));
}

std::string Transaction::serialize() const { return bh2u(serialize_as_bytes()); }

// force_psbt converts to PartialTransaction and emits PSBT bytes; otherwise the network bytes are
// rebuilt if stale and cached in raw_.
Bytes Transaction::serialize_as_bytes(bool force_psbt) const {
  if (force_psbt) return PartialTransaction::from_tx(*this).serialize_psbt();
  if (!raw_valid_) {
    Bytes out;
    write_network(out, false, true);
    raw_ = std::move(out);
    raw_valid_ = true;
  }
  return raw_;
}

Bytes Transaction::signature_hash(size_t input_index, const Bytes &script_code, uint32_t hash_type) const {
  // NONE (2) and SINGLE (3) drop outputs and ANYONECANPAY (0x80) drops inputs; every
  // other base type hashes like ALL.
  const uint32_t base = hash_type & 0x1f;
  if (base == 2 || base == 3 || (hash_type & 0x80))
    throw HalvorenError("signature hash type " + std::to_string(hash_type) + " is not supported");
  // An index beyond the inputs would leave no input for the script code, so it throws.
  if (input_index >= num_inputs()) throw HalvorenError("signature hash of a missing input");
  Bytes pre;
  // The preimage is the transaction with script_code in this input and empty scripts elsewhere,
  // followed by the 4-byte hash type, hashed with double SHA-256.
  write_network(pre, false, false, input_index, &script_code);
  put_le(pre, hash_type, 4);
  return sha256d(pre);
}

// Base-43 text of the serialized bytes; text_to_bytes decodes this form.
std::string Transaction::to_qr_data() const { return base_encode(serialize_as_bytes(), 43); }

// Returns nullopt while inputs are incomplete or a scriptSig cannot be built. The id is the
// reversed double SHA-256 of the signed bytes. It is cached only when raw_ holds valid bytes,
// which invalidate() clears.
std::optional<std::string> Transaction::txid() const {
  if (cached_txid_) return cached_txid_;
  if (!is_complete()) return std::nullopt;
  Bytes raw;
  try {
    raw = serialize_to_network_bytes();
  } catch (const UnknownTxinType &) {
    return std::nullopt;
  }
  Bytes h = sha256d(raw);
  std::string id = bh2u(reversed(h.data(), h.size()));
  if (raw_valid_) cached_txid_ = id;
  return id;
}

// True only when every input's nsequence is at least DEFAULT_TXIN_SEQUENCE; a transaction with no
// inputs counts as final.
bool Transaction::is_final() const {
  for (size_t i = 0; i < num_inputs(); ++i)
    if (txin(i).nsequence < DEFAULT_TXIN_SEQUENCE) return false;
  return true;
}

json::Value Transaction::to_json() const {
  json::Object o;
  o.set("version", version());
  o.set("locktime", locktime());
  json::Array ins, outs;
  for (size_t i = 0; i < num_inputs(); ++i) ins.push_back(txin(i).to_json());
  for (size_t i = 0; i < num_outputs(); ++i) outs.push_back(txout(i).to_json());
  o.set("inputs", std::move(ins));
  o.set("outputs", std::move(outs));
  o.set("tx_type", tx_type());
  o.set("extra_payload", payload_to_json(extra_payload()));
  return o;
}

// Builds a hex-script to output-index map once and reuses it until invalidate() or assignment
// resets it. Outputs sharing a script share one set, and an unknown script gives an empty set.
std::set<size_t> Transaction::get_output_idxs_from_scriptpubkey(std::string_view script_hex) const {
  if (!script_to_idxs_) {
    auto m = std::make_unique<std::unordered_map<std::string, std::set<size_t>>>();
    for (size_t i = 0; i < num_outputs(); ++i) (*m)[bh2u(txout(i).scriptpubkey)].insert(i);
    script_to_idxs_ = std::move(m);
  }
  auto it = script_to_idxs_->find(std::string(script_hex));
  return it == script_to_idxs_->end() ? std::set<size_t>{} : it->second;
}

std::set<size_t> Transaction::get_output_idxs_from_address(std::string_view address) const {
  return get_output_idxs_from_scriptpubkey(address_to_script(address));
}

// Returns the value of the first output paying the address and throws when none does.
int64_t Transaction::output_value_for_address(std::string_view address) const {
  Bytes script = bfh(address_to_script(address));
  for (size_t i = 0; i < num_outputs(); ++i)
    if (txout(i).scriptpubkey == script) return txout(i).value;
  throw HalvorenError("output not found");
}

// Returns the index of the first input spending prevout.
std::optional<size_t> Transaction::get_input_idx_that_spent_prevout(const TxOutpoint &prevout) const {
  for (size_t i = 0; i < num_inputs(); ++i)
    if (txin(i).prevout == prevout) return i;
  return std::nullopt;
}

// Incomplete transactions are sized with dummy signatures and keys; complete ones give their exact
// size.
int64_t Transaction::estimated_total_size() const {
  return static_cast<int64_t>(serialize_to_network_bytes(!is_complete(), true).size());
}

// Four times the input bytes: 32 txid, 4 index, compact length, script, 4 sequence. A p2pkh script
// of 1+72+1+33=107 bytes gives 148 bytes, weight 592.
int64_t Transaction::estimated_input_weight(const TxInput &txin) {
  Bytes sc = input_script(txin, true);
  return 4 * static_cast<int64_t>(32 + 4 + compact_len(sc.size()) + sc.size() + 4);
}

// 8-byte value plus a one-byte length plus the script, half its hex length; a 25-byte script gives
// 34.
int64_t Transaction::estimated_output_size(std::string_view address) {
  return 9 + static_cast<int64_t>(address_to_script(address).size() / 2);
}

// Reads bytes 9 to 12 of the serialized key as a big-endian number, so serialized needs at least
// 13 bytes.
uint32_t PsbtXpub::child_number() const {
  return (uint32_t(serialized[9]) << 24) | (uint32_t(serialized[10]) << 16) | (uint32_t(serialized[11]) << 8) |
         serialized[12];
}

std::string PsbtXpub::to_text() const { return EncodeBase58Check(serialized); }

// ---------------------------------------------------------------- PartialTransaction

PartialTransaction::PartialTransaction() = default;

// These hooks make parse_network and set_inputs fill the partial vectors instead of the plain
// ones.
void PartialTransaction::clear_io(bool ins, bool outs) const {
  if (ins) inputs_.clear();
  if (outs) outputs_.clear();
}
void PartialTransaction::add_parsed_input(TxInput &&in) const { inputs_.push_back(PartialTxInput::from_txin(in)); }
void PartialTransaction::add_parsed_output(TxOutput &&out) const { outputs_.push_back(PartialTxOutput::from_txout(out)); }

// Mutable access invalidates cached bytes first, since any change through the reference alters the
// serialization.
PartialTxInput &PartialTransaction::input_mut(size_t i) { invalidate(); return inputs_.at(i); }
PartialTxOutput &PartialTransaction::output_mut(size_t i) { invalidate(); return outputs_.at(i); }

// Copies fields through the getters, which forces tx to parse, but not raw bytes, so this object
// serializes from its fields.
PartialTransaction PartialTransaction::from_tx(const Transaction &tx) {
  PartialTransaction p;
  p.version_ = tx.version();
  p.locktime_ = tx.locktime();
  p.tx_type_ = tx.tx_type();
  p.extra_payload_ = tx.extra_payload();
  for (size_t i = 0; i < tx.num_inputs(); ++i) p.inputs_.push_back(PartialTxInput::from_txin(tx.txin(i)));
  for (size_t i = 0; i < tx.num_outputs(); ++i) p.outputs_.push_back(PartialTxOutput::from_txout(tx.txout(i)));
  return p;
}

// A non-zero tx_type overrides any given version with SPECIAL_TX_VERSION and installs the payload.
PartialTransaction PartialTransaction::from_io(std::vector<PartialTxInput> inputs, std::vector<PartialTxOutput> outputs,
                                               std::optional<uint32_t> locktime, std::optional<uint32_t> version,
                                               uint16_t tx_type, ExtraPayload extra_payload, bool bip69_sort) {
  PartialTransaction p;
  p.inputs_ = std::move(inputs);
  p.outputs_ = std::move(outputs);
  if (locktime) p.locktime_ = *locktime;
  if (version) p.version_ = *version;
  if (tx_type) {
    p.version_ = SPECIAL_TX_VERSION;
    p.tx_type_ = tx_type;
    p.extra_payload_ = std::move(extra_payload);
  }
  if (bip69_sort) p.BIP69_sort();
  return p;
}

// Sorting changes the serialized order, so cached bytes go first and then the payload is refreshed
// from the new order.
void PartialTransaction::BIP69_sort(bool sort_inputs, bool sort_outputs) {
  if (sort_inputs) BIP69_sort_inputs(inputs_);
  if (sort_outputs) BIP69_sort_outputs(outputs_);
  invalidate();
  update_payload_with_tx_data();
}

void PartialTransaction::update_payload_with_tx_data() {
  // Only payloads that hold an object are updated, and only they invalidate again.
  if (ProTxBase *p = extra_payload_.object()) {
    p->update_with_tx_data(*this);
    invalidate();
  }
}

// Input signatures are computed over write_network output, which includes the payload. Any input
// already holding a signature or non-coinbase scriptSig therefore makes signing the payload an
// error.
void PartialTransaction::sign_payload(PayloadSigningWallet &wallet, const std::optional<std::string> &password) {
  ProTxBase *p = extra_payload_.object();
  if (!p) return;
  for (const auto &in : inputs_)
    if (!in.part_sigs.empty() || (in.script_sig && !in.is_coinbase_input()))
      throw HalvorenError("the payload must be signed before any input");
  p->update_before_sign(*this, wallet, password);
  invalidate();
}

// Appends and re-sorts inputs only, leaving output order as it is.
void PartialTransaction::add_inputs(std::vector<PartialTxInput> more) {
  for (auto &in : more) inputs_.push_back(std::move(in));
  BIP69_sort(true, false);
}

// Appends and re-sorts outputs only, leaving input order as it is.
void PartialTransaction::add_outputs(std::vector<PartialTxOutput> more) {
  for (auto &out : more) outputs_.push_back(std::move(out));
  BIP69_sort(false, true);
}

void PartialTransaction::set_io(std::vector<PartialTxInput> inputs, std::vector<PartialTxOutput> outputs) {
  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  invalidate();
  update_payload_with_tx_data();
}

// Throws MissingTxInputAmount as soon as any input's amount is unknown, so no partial sum is
// returned.
int64_t PartialTransaction::input_value() const {
  int64_t sum = 0;
  for (const auto &in : inputs_) {
    auto v = in.value();
    if (!v) throw MissingTxInputAmount();
    sum += *v;
  }
  return sum;
}

int64_t PartialTransaction::output_value() const {
  int64_t sum = 0;
  for (const auto &o : outputs_) sum += o.value;
  return sum;
}

// Unknown input amounts give nullopt; the result is not clamped and can be negative.
std::optional<int64_t> PartialTransaction::get_fee() const {
  try {
    return input_value() - output_value();
  } catch (const MissingTxInputAmount &) {
    return std::nullopt;
  }
}

// Coinbase inputs add nothing to either count.
std::pair<int, int> PartialTransaction::signature_count() const {
  int s = 0, r = 0;
  for (const auto &in : inputs_) {
    if (in.is_coinbase_input()) continue;
    auto [a, b] = in.signature_count();
    s += a;
    r += b;
  }
  return {s, r};
}

// True for a transaction with no inputs.
bool PartialTransaction::is_complete() const {
  return std::all_of(inputs_.begin(), inputs_.end(), [](const PartialTxInput &in) { return in.is_complete(); });
}

// Works on a copy so the object is unchanged; a finalized complete copy is emitted as network hex,
// anything else as base64 PSBT.
std::string PartialTransaction::serialize() const {
  PartialTransaction copy(*this);
  copy.finalize_psbt();
  if (copy.is_complete()) return copy.serialize_to_network();
  return copy.serialize_psbt_base64();
}

// Unlike serialize(), this does not finalize, so completeness is judged on the inputs as they
// stand.
Bytes PartialTransaction::serialize_as_bytes(bool force_psbt) const {
  if (force_psbt || !is_complete()) return serialize_psbt();
  return serialize_to_network_bytes();
}

json::Value PartialTransaction::to_json() const {
  json::Value v = Transaction::to_json();
  json::Object xp;
  for (const auto &[k, p] : xpubs) xp.set(PsbtXpub{k}.to_text(), json::Array{bh2u(p.first), path_text(p.second)});
  v.as_object().set("xpubs", std::move(xp));
  v.as_object().set("unknown_psbt_fields", unknown_json(unknown));
  return v;
}

// Any sighash other than SIGHASH_ALL is refused before hashing.
Bytes PartialTransaction::preimage_hash(size_t idx) const {
  const PartialTxInput &in = inputs_.at(idx);
  if (in.sighash && *in.sighash != SIGHASH_ALL) throw HalvorenError("only SIGHASH_ALL signing is supported!");
  return signature_hash(idx, get_preimage_script(in), SIGHASH_ALL);
}

// The same bytes signature_hash would hash, returned as hex for inspection.
std::string PartialTransaction::serialize_preimage(size_t idx) const {
  const PartialTxInput &in = inputs_.at(idx);
  if (in.sighash && *in.sighash != SIGHASH_ALL) throw HalvorenError("only SIGHASH_ALL signing is supported!");
  Bytes script = get_preimage_script(in);
  Bytes pre;
  write_network(pre, false, false, idx, &script);
  put_le(pre, SIGHASH_ALL, 4);
  return bh2u(pre);
}

// The hash type byte is appended after the signature, the form update_signatures strips again.
std::string PartialTransaction::sign_txin(size_t idx, const Bytes &secret) const {
  Bytes sig = ECPrivkey(secret).sign_transaction(preimage_hash(idx));
  sig.push_back(static_cast<uint8_t>(SIGHASH_ALL));
  return bh2u(sig);
}

// Iterates a copy of each input's keys and stops once the input is complete. keypairs is keyed by
// hex public key, and each input is validated before it is signed. Returns how many signatures
// were added.
int PartialTransaction::sign(const Keypairs &keypairs) {
  int added = 0;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    PartialTxInput &in = inputs_[i];
    for (const Bytes &pk : std::vector<Bytes>(in.pubkeys)) {
      if (in.is_complete()) break;
      std::string pk_hex = bh2u(pk);
      auto it = keypairs.find(pk_hex);
      if (it == keypairs.end()) continue;
      in.validate_data(true);
      tx_logger().info("adding signature for " + pk_hex);
      std::string sig = sign_txin(i, it->second.first);
      add_signature_to_txin(i, pk_hex, sig);
      ++added;
    }
  }
  return added;
}

// Clears scriptSig so is_complete and finalize judge the input again from its partial signatures.
void PartialTransaction::add_signature_to_txin(size_t idx, std::string_view pubkey_hex, std::string_view sig_hex) {
  PartialTxInput &in = inputs_.at(idx);
  in.part_sigs[bfh(pubkey_hex)] = bfh(sig_hex);
  in.script_sig.reset();
  invalidate();
}

// Expects one signature per input, in input order. Signatures already held or shorter than two
// bytes are skipped. The last byte is stripped, the DER rest is converted to 64-byte form, and
// recovery ids 0 to 3 are tried. The first recovered key that belongs to the input and verifies is
// accepted, and any failure skips quietly.
void PartialTransaction::update_signatures(const std::vector<std::string> &signatures) {
  if (is_complete()) return;
  if (signatures.size() != inputs_.size())
    throw HalvorenError("expected " + std::to_string(inputs_.size()) + " signatures; got " +
                        std::to_string(signatures.size()));
  for (size_t i = 0; i < inputs_.size(); ++i) {
    Bytes sig = bfh(signatures[i]);
    PartialTxInput &in = inputs_[i];
    bool held = std::any_of(in.part_sigs.begin(), in.part_sigs.end(), [&](const auto &kv) { return kv.second == sig; });
    if (held || sig.size() < 2) continue;
    Bytes pre_hash = preimage_hash(i);
    Bytes der(sig.begin(), sig.end() - 1);
    Bytes sig64;
    try {
      sig64 = sig_string_from_der_sig(der);
    } catch (const std::exception &) {
      continue;
    }
    for (int recid = 0; recid < 4; ++recid) {
      try {
        ECPubkey pub = ECPubkey::from_sig_string(sig64, recid, pre_hash);
        Bytes pk = pub.get_public_key_bytes(true);
        if (std::find(in.pubkeys.begin(), in.pubkeys.end(), pk) == in.pubkeys.end()) continue;
        pub.verify_message_hash(sig64, pre_hash);
        tx_logger().info("adding sig: txin_idx=" + std::to_string(i) + ", pubkey=" + bh2u(pk));
        add_signature_to_txin(i, bh2u(pk), signatures[i]);
        break;
      } catch (const std::exception &) {
      }
    }
  }
}

// Each complete input collapses into a scriptSig; incomplete inputs keep their partial data.
void PartialTransaction::finalize_psbt() {
  for (auto &in : inputs_) in.finalize();
  invalidate();
}

// Equal unsigned serializations guarantee matching inputs and outputs in count and order, so
// pairing by index below is sound.
void PartialTransaction::combine_with_other_psbt(const PartialTransaction &other) {
  if (serialize_to_network_bytes(false, false) != other.serialize_to_network_bytes(false, false))
    throw SerializationError("A Combiner must not combine two different PSBTs.");
  for (const auto &[k, v] : other.xpubs) xpubs[k] = v;
  for (const auto &[k, v] : other.unknown) unknown[k] = v;
  for (size_t i = 0; i < inputs_.size(); ++i) inputs_[i].combine_with_other_txin(other.inputs_[i]);
  for (size_t i = 0; i < outputs_.size(); ++i) outputs_[i].combine_with_other_txout(other.outputs_[i]);
  invalidate();
}

// Spending one prevout twice throws before anything is merged. After appending and re-sorting, all
// signatures are removed, since they committed to the old input and output set.
void PartialTransaction::join_with_other_psbt(const PartialTransaction &other) {
  std::set<TxOutpoint> seen;
  for (const auto &in : inputs_) seen.insert(in.prevout);
  for (const auto &in : other.inputs_)
    if (!seen.insert(in.prevout).second)
      throw SerializationError("Duplicate inputs! Transactions that spend the same prevout cannot be joined.");
  for (const auto &[k, v] : other.xpubs) xpubs[k] = v;
  for (const auto &[k, v] : other.unknown) unknown[k] = v;
  for (const auto &in : other.inputs_) inputs_.push_back(in);
  for (const auto &out : other.outputs_) outputs_.push_back(out);
  BIP69_sort();
  remove_signatures();
}

void PartialTransaction::remove_signatures() {
  for (auto &in : inputs_) in.remove_signatures();
  invalidate();
}

// A complete transaction is left as is; otherwise the wallet fills input and output details and,
// optionally, cosigner xpubs.
void PartialTransaction::add_info_from_wallet(const TxWalletInfo &wallet, bool include_xpubs) {
  if (is_complete()) return;
  if (include_xpubs)
    for (auto &[node, origin] : wallet.cosigner_xpubs()) xpubs[node] = origin;
  for (auto &in : inputs_) wallet.add_input_info(in);
  for (auto &out : outputs_) wallet.add_output_info(out);
  invalidate();
}

void PartialTransaction::remove_xpubs_and_bip32_paths() {
  xpubs.clear();
  for (auto &in : inputs_) in.bip32_paths.clear();
  for (auto &out : outputs_) out.bip32_paths.clear();
}

// Drops xpubs, unknown fields, paths and output redeem scripts, keeping only what the transaction
// itself needs.
void PartialTransaction::prepare_for_export_for_coinjoin() {
  xpubs.clear();
  unknown.clear();
  for (auto &in : inputs_) in.bip32_paths.clear();
  for (auto &out : outputs_) {
    out.redeem_script.reset();
    out.bip32_paths.clear();
    out.unknown.clear();
  }
}

// ---------------------------------------------------------------- tx_from_any

namespace {

// Strips leading and trailing whitespace, returning a view into the same text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const Bytes PSBT_MAGIC{'p', 's', 'b', 't', 0xff};
const Bytes OLD_PARTIAL_MAGIC{'H', 'P', 'T', 'F', 0xff};

bool starts_with(const Bytes &b, const Bytes &prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Hex is tried first, so hex text is never read as base 43. Base 43 comes next, and base64 only
// for text with the fixed prefix. Nullopt means no encoding fit.
std::optional<Bytes> text_to_bytes(std::string_view txt) {
  if (is_hex_str(txt)) return bfh(txt);
  try {
    Bytes b = base_decode(txt, 43);
    return b;
  } catch (const std::exception &) {
  }
  if (txt.starts_with("cHNidP")) {
    if (auto b = base64_decode(txt)) return b;
  }
  return std::nullopt;
}

// PSBT magic selects PSBT parsing and the old partial magic is refused. Anything else is parsed as
// a network transaction. That tx error type is rethrown unchanged, while other failures are
// wrapped with the first 15 bytes in hex.
AnyTransaction tx_from_bytes(const Bytes &raw, bool deserialize) {
  if (starts_with(raw, PSBT_MAGIC)) return std::make_unique<PartialTransaction>(PartialTransaction::from_raw_psbt(raw));
  if (starts_with(raw, OLD_PARTIAL_MAGIC))
    throw SerializationError(
        "Partial transactions generated with old Zuno Halvoren versions (< 4.0) are no longer supported. Please "
        "upgrade Zuno Halvoren on the other machine where this transaction was created.");
  try {
    auto tx = std::make_unique<Transaction>(raw);
    if (deserialize) tx->deserialize();
    return tx;
  } catch (const ZunoTxError &) {
    throw;
  } catch (const std::exception &) {
    std::string hex = bh2u(Bytes(raw.begin(), raw.begin() + std::min<size_t>(raw.size(), 15)));
    throw SerializationError("Failed to recognise tx encoding, or to parse transaction. raw: " + hex + "...");
  }
}

}  // namespace

// Whitespace-only input is treated as empty; text matching no encoding throws with its first 30
// characters.
AnyTransaction tx_from_any(std::string_view raw, bool deserialize) {
  std::string_view txt = trim(raw);
  if (txt.empty()) throw SerializationError("empty string");
  auto bytes = text_to_bytes(txt);
  if (!bytes)
    throw SerializationError("failed to recognize transaction encoding for txt: " +
                             std::string(txt.substr(0, 30)) + "...");
  return tx_from_bytes(*bytes, deserialize);
}

// Unless the bytes start with PSBT magic, they are first tried as encoded text; if no text
// encoding fits, they are parsed as binary.
AnyTransaction tx_from_any(const Bytes &raw, bool deserialize) {
  if (raw.empty()) throw SerializationError("empty string");
  std::string_view as_text(reinterpret_cast<const char *>(raw.data()), raw.size());
  std::string_view txt = trim(as_text);
  if (!txt.empty() && !starts_with(raw, PSBT_MAGIC)) {
    if (auto bytes = text_to_bytes(txt)) return tx_from_bytes(*bytes, deserialize);
  }
  return tx_from_bytes(raw, deserialize);
}

}  // namespace halvoren
