// BIP 174 (version 0) reading and writing of partial transactions.
#include <algorithm>

#include "core/foundations/base64.h"
#include "core/foundations/script.h"
#include "core/transactions/transaction.h"

namespace halvoren {

namespace {

enum : uint64_t {
  PSBT_GLOBAL_UNSIGNED_TX = 0,
  PSBT_GLOBAL_XPUB = 1,
  PSBT_GLOBAL_VERSION = 0xFB,
  PSBT_IN_NON_WITNESS_UTXO = 0,
  PSBT_IN_PARTIAL_SIG = 2,
  PSBT_IN_SIGHASH_TYPE = 3,
  PSBT_IN_REDEEM_SCRIPT = 4,
  PSBT_IN_BIP32_DERIVATION = 6,
  PSBT_IN_FINAL_SCRIPTSIG = 7,
  PSBT_OUT_REDEEM_SCRIPT = 0,
  PSBT_OUT_BIP32_DERIVATION = 2,
};

const Bytes PSBT_MAGIC{'p', 's', 'b', 't', 0xff};

const char *global_name(uint64_t t) {
  switch (t) {
    case PSBT_GLOBAL_UNSIGNED_TX: return "PSBT_GLOBAL_UNSIGNED_TX";
    case PSBT_GLOBAL_XPUB: return "PSBT_GLOBAL_XPUB";
    case PSBT_GLOBAL_VERSION: return "PSBT_GLOBAL_VERSION";
    default: return "PSBT_GLOBAL_UNKNOWN";
  }
}
const char *input_name(uint64_t t) {
  switch (t) {
    case PSBT_IN_NON_WITNESS_UTXO: return "PSBT_IN_NON_WITNESS_UTXO";
    case PSBT_IN_PARTIAL_SIG: return "PSBT_IN_PARTIAL_SIG";
    case PSBT_IN_SIGHASH_TYPE: return "PSBT_IN_SIGHASH_TYPE";
    case PSBT_IN_REDEEM_SCRIPT: return "PSBT_IN_REDEEM_SCRIPT";
    case PSBT_IN_BIP32_DERIVATION: return "PSBT_IN_BIP32_DERIVATION";
    case PSBT_IN_FINAL_SCRIPTSIG: return "PSBT_IN_FINAL_SCRIPTSIG";
    default: return "PSBT_IN_UNKNOWN";
  }
}
const char *output_name(uint64_t t) {
  switch (t) {
    case PSBT_OUT_REDEEM_SCRIPT: return "PSBT_OUT_REDEEM_SCRIPT";
    case PSBT_OUT_BIP32_DERIVATION: return "PSBT_OUT_BIP32_DERIVATION";
    default: return "PSBT_OUT_UNKNOWN";
  }
}

struct KV {
  uint64_t type;
  Bytes key;  // whole key: compact type + key data
  Bytes keydata;
  Bytes value;
};

// One key-value pair, or nothing at the 0x00 end of a map.
std::optional<KV> read_kv(BCDataStream &s) {
  size_t klen = s.read_count(1);
  if (klen == 0) return std::nullopt;
  KV kv;
  kv.key = s.read_bytes(klen);
  BCDataStream ks = BCDataStream::view(kv.key.data(), kv.key.size());
  kv.type = ks.read_compact_size();
  kv.keydata = ks.read_bytes(ks.bytes_left());
  kv.value = s.read_varbytes();
  return kv;
}

void write_kv(BCDataStream &out, uint64_t type, const Bytes &keydata, const Bytes &value) {
  Bytes key = var_int_bytes(type);
  append(key, keydata);
  out.write_compact_size_u(key.size());
  out.write(key);
  out.write_compact_size_u(value.size());
  out.write(value);
}

void write_raw_kv(BCDataStream &out, const Bytes &key, const Bytes &value) {
  out.write_compact_size_u(key.size());
  out.write(key);
  out.write_compact_size_u(value.size());
  out.write(value);
}

void require_empty_key(const KV &kv, const char *name) {
  if (!kv.keydata.empty()) throw SerializationError(std::string("key for ") + name + " must be empty");
}

void require_pubkey_key(const KV &kv, const char *name) {
  if (kv.keydata.size() != 33 && kv.keydata.size() != 65)
    throw SerializationError(std::string("key for ") + name + " has unexpected length: " +
                             std::to_string(kv.keydata.size()));
}

Bip32Origin unpack_path(const Bytes &value) {
  if (value.size() < 4 || value.size() % 4 != 0)
    throw SerializationError("unexpected packed path length. path=" + bh2u(value));
  Bip32Origin p;
  p.first.assign(value.begin(), value.begin() + 4);
  for (size_t i = 4; i < value.size(); i += 4)
    p.second.push_back(uint32_t(value[i]) | uint32_t(value[i + 1]) << 8 | uint32_t(value[i + 2]) << 16 |
                       uint32_t(value[i + 3]) << 24);
  return p;
}

Bytes pack_path(const Bip32Origin &p) {
  if (p.first.size() != 4) throw SerializationError("unexpected xfp length. xfp=" + bh2u(p.first));
  Bytes out = p.first;
  for (uint32_t e : p.second)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(e >> (8 * i)));
  return out;
}

[[noreturn]] void duplicate(const char *section, const KV &kv) {
  const char *name = std::string_view(section) == "global"  ? global_name(kv.type)
                     : std::string_view(section) == "input" ? input_name(kv.type)
                                                            : output_name(kv.type);
  if (std::string_view(name).ends_with("UNKNOWN"))
    throw SerializationError(std::string("duplicate key. PSBT ") + section + " key for unknown type: " + bh2u(kv.key));
  throw SerializationError("duplicate key: " + std::string(name));
}

// A multisig redeem script tells the input's kind, keys and threshold.
void infer_from_redeem_script(PartialTxInput &in) {
  if (in.script_type != "unknown" || !in.redeem_script) return;
  try {
    auto ops = script_GetOp(*in.redeem_script);
    if (ops.size() < 4 || ops.back().op != static_cast<uint8_t>(opcodes::OP_CHECKMULTISIG)) return;
    int m = ops.front().op - 0x50, n = ops[ops.size() - 2].op - 0x50;
    if (m < 1 || n < m || n > 15 || static_cast<int>(ops.size()) != n + 3) return;
    std::vector<Bytes> keys;
    for (int i = 1; i <= n; ++i) {
      if (!ops[i].data || (ops[i].data->size() != 33 && ops[i].data->size() != 65)) return;
      keys.push_back(*ops[i].data);
    }
    in.script_type = "p2sh";
    in.num_sig = m;
    in.pubkeys = std::move(keys);
  } catch (const MalformedBitcoinScript &) {
  }
}

}  // namespace

void PartialTxInput::parse_psbt_section(BCDataStream &s) {
  std::set<Bytes> seen;
  while (auto kv = read_kv(s)) {
    if (!seen.insert(kv->key).second) duplicate("input", *kv);
    const char *name = input_name(kv->type);
    switch (kv->type) {
      case PSBT_IN_NON_WITNESS_UTXO: {
        require_empty_key(*kv, name);
        auto tx = std::make_shared<Transaction>(kv->value);
        tx->deserialize();
        utxo_ = std::move(tx);
        break;
      }
      case PSBT_IN_PARTIAL_SIG:
        require_pubkey_key(*kv, name);
        part_sigs[kv->keydata] = kv->value;
        break;
      case PSBT_IN_SIGHASH_TYPE:
        require_empty_key(*kv, name);
        if (kv->value.size() != 4)
          throw SerializationError(std::string("value for ") + name + " has unexpected length: " +
                                   std::to_string(kv->value.size()));
        sighash = uint32_t(kv->value[0]) | uint32_t(kv->value[1]) << 8 | uint32_t(kv->value[2]) << 16 |
                  uint32_t(kv->value[3]) << 24;
        break;
      case PSBT_IN_REDEEM_SCRIPT:
        require_empty_key(*kv, name);
        redeem_script = kv->value;
        break;
      case PSBT_IN_BIP32_DERIVATION:
        require_pubkey_key(*kv, name);
        bip32_paths[kv->keydata] = unpack_path(kv->value);
        break;
      case PSBT_IN_FINAL_SCRIPTSIG:
        require_empty_key(*kv, name);
        script_sig = kv->value;
        break;
      default:
        unknown[kv->key] = kv->value;
    }
  }
  infer_from_redeem_script(*this);
}

void PartialTxInput::serialize_psbt_section(BCDataStream &out) const {
  if (utxo_) write_kv(out, PSBT_IN_NON_WITNESS_UTXO, {}, utxo_->serialize_to_network_bytes());
  for (const auto &[pk, sig] : part_sigs) write_kv(out, PSBT_IN_PARTIAL_SIG, pk, sig);
  if (sighash) {
    Bytes v;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(*sighash >> (8 * i)));
    write_kv(out, PSBT_IN_SIGHASH_TYPE, {}, v);
  }
  if (redeem_script) write_kv(out, PSBT_IN_REDEEM_SCRIPT, {}, *redeem_script);
  for (const auto &[pk, path] : bip32_paths) write_kv(out, PSBT_IN_BIP32_DERIVATION, pk, pack_path(path));
  if (script_sig) write_kv(out, PSBT_IN_FINAL_SCRIPTSIG, {}, *script_sig);
  for (const auto &[k, v] : unknown) write_raw_kv(out, k, v);
}

void PartialTxOutput::parse_psbt_section(BCDataStream &s) {
  std::set<Bytes> seen;
  while (auto kv = read_kv(s)) {
    if (!seen.insert(kv->key).second) duplicate("output", *kv);
    const char *name = output_name(kv->type);
    switch (kv->type) {
      case PSBT_OUT_REDEEM_SCRIPT:
        require_empty_key(*kv, name);
        redeem_script = kv->value;
        break;
      case PSBT_OUT_BIP32_DERIVATION:
        require_pubkey_key(*kv, name);
        bip32_paths[kv->keydata] = unpack_path(kv->value);
        break;
      default:
        unknown[kv->key] = kv->value;
    }
  }
}

void PartialTxOutput::serialize_psbt_section(BCDataStream &out) const {
  if (redeem_script) write_kv(out, PSBT_OUT_REDEEM_SCRIPT, {}, *redeem_script);
  for (const auto &[pk, path] : bip32_paths) write_kv(out, PSBT_OUT_BIP32_DERIVATION, pk, pack_path(path));
  for (const auto &[k, v] : unknown) write_raw_kv(out, k, v);
}

PartialTransaction PartialTransaction::from_raw_psbt(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.starts_with("70736274ff") && is_hex_str(text)) return from_raw_psbt(bfh(text));
  if (text.starts_with("cHNidP")) {
    auto b = base64_decode(text);
    if (!b) throw SerializationError("invalid Base64 PSBT");
    return from_raw_psbt(*b);
  }
  return from_raw_psbt(Bytes(text.begin(), text.end()));
}

PartialTransaction PartialTransaction::from_raw_psbt(const Bytes &raw) {
  if (raw.size() < 5 || !std::equal(PSBT_MAGIC.begin(), PSBT_MAGIC.end(), raw.begin()))
    throw BadHeaderMagic("bad magic");
  BCDataStream s = BCDataStream::view(raw.data(), raw.size());
  s.read_span(5);
  std::vector<KV> globals;
  std::set<Bytes> seen;
  while (auto kv = read_kv(s)) {
    if (!seen.insert(kv->key).second) duplicate("global", *kv);
    globals.push_back(std::move(*kv));
  }
  const KV *utx = nullptr;
  for (const auto &kv : globals) {
    if (kv.type != PSBT_GLOBAL_UNSIGNED_TX) continue;
    require_empty_key(kv, global_name(kv.type));
    if (utx) throw SerializationError("duplicate key: PSBT_GLOBAL_UNSIGNED_TX");
    utx = &kv;
  }
  if (!utx) throw SerializationError("PSBT missing required global section PSBT_GLOBAL_UNSIGNED_TX");
  Transaction unsigned_tx(utx->value);
  unsigned_tx.deserialize();
  for (size_t i = 0; i < unsigned_tx.num_inputs(); ++i)
    if (unsigned_tx.txin(i).script_sig && !unsigned_tx.txin(i).script_sig->empty())
      throw SerializationError("PSBT global UNSIGNED_TX must have empty scriptSigs");
  PartialTransaction tx = from_tx(unsigned_tx);

  for (const auto &kv : globals) {
    switch (kv.type) {
      case PSBT_GLOBAL_UNSIGNED_TX:
        break;
      case PSBT_GLOBAL_XPUB: {
        if (kv.keydata.size() != 78)
          throw SerializationError("key for PSBT_GLOBAL_XPUB has unexpected length: " +
                                   std::to_string(kv.keydata.size()));
        PsbtXpub node{kv.keydata};
        Bip32Origin path = unpack_path(kv.value);
        if (node.depth() != path.second.size())
          throw SerializationError("PSBT global xpub has mismatching depth (" + std::to_string(node.depth()) +
                                   ") and derivation prefix len (" + std::to_string(path.second.size()) + ")");
        bool root = node.depth() == 0 && node.child_number() == 0;
        if (!root && (node.depth() == 0 || node.child_number() != path.second.back()))
          throw SerializationError("PSBT global xpub has inconsistent child_number and derivation prefix");
        tx.xpubs[kv.keydata] = std::move(path);
        break;
      }
      case PSBT_GLOBAL_VERSION: {
        require_empty_key(kv, global_name(kv.type));
        if (kv.value.size() > 4)
          throw SerializationError("value for PSBT_GLOBAL_VERSION has unexpected length: " +
                                   std::to_string(kv.value.size()) + " > 4");
        uint32_t v = 0;
        for (size_t i = 0; i < kv.value.size(); ++i) v |= uint32_t(kv.value[i]) << (8 * i);
        if (v != 0) throw SerializationError("Only PSBTs with version 0 are supported. Found version: " + std::to_string(v));
        break;
      }
      default:
        tx.unknown[kv.key] = kv.value;
    }
  }
  const char *short_maps = "Unexpected end of stream. Num input and output maps provided does not match unsigned tx.";
  for (auto &in : tx.inputs_) {
    if (!s.can_read_more()) throw UnexpectedEndOfStream(short_maps);
    in.parse_psbt_section(s);
  }
  for (auto &out : tx.outputs_) {
    if (!s.can_read_more()) throw UnexpectedEndOfStream(short_maps);
    out.parse_psbt_section(s);
  }
  if (s.can_read_more()) throw SerializationError("extra junk at the end of PSBT");
  for (const auto &in : tx.inputs_) in.validate_data();
  return tx;
}

Bytes PartialTransaction::serialize_psbt() const {
  BCDataStream out;
  out.write(PSBT_MAGIC);
  write_kv(out, PSBT_GLOBAL_UNSIGNED_TX, {}, serialize_to_network_bytes(false, false));
  for (const auto &[k, path] : xpubs) write_kv(out, PSBT_GLOBAL_XPUB, k, pack_path(path));
  for (const auto &[k, v] : unknown) write_raw_kv(out, k, v);
  out.write_uint8(0);
  for (const auto &in : inputs_) {
    in.serialize_psbt_section(out);
    out.write_uint8(0);
  }
  for (const auto &o : outputs_) {
    o.serialize_psbt_section(out);
    out.write_uint8(0);
  }
  return out.buffer();
}

std::string PartialTransaction::serialize_psbt_base64() const { return base64_encode(serialize_psbt()); }

}  // namespace halvoren
