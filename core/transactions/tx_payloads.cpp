#include "core/transactions/tx_payloads.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/transactions/transaction.h"
#include "platform/bls/bls.hpp"

namespace halvoren {

const std::map<int, std::string> &SPEC_TX_NAMES() {
  static const std::map<int, std::string> names = {
      {STANDARD_TX, "Standard"},
      {SPEC_PRO_REG_TX, "ProRegTx"},
      {SPEC_PRO_UP_SERV_TX, "ProUpServTx"},
      {SPEC_PRO_UP_REG_TX, "ProUpRegTx"},
      {SPEC_PRO_UP_REV_TX, "ProUpRevTx"},
      {SPEC_CB_TX, "CbTx"},
      {SPEC_SUB_TX_REGISTER, "SubTxRegister"},
      {SPEC_SUB_TX_TOPUP, "SubTxTopup"},
      {SPEC_SUB_TX_RESET_KEY, "SubTxResetKey"},
      {SPEC_SUB_TX_CLOSE_ACCOUNT, "SubTxCloseAccount"},
      {static_cast<int>(FuzoTxTypes::NEW_DENOMS), "Fuzo New Denoms"},
      {static_cast<int>(FuzoTxTypes::NEW_COLLATERAL), "Fuzo New Collateral"},
      {static_cast<int>(FuzoTxTypes::DENOMINATE), "Fuzo Denominate"},
      {static_cast<int>(FuzoTxTypes::PAY_COLLATERAL), "Fuzo Pay Collateral"},
      {static_cast<int>(FuzoTxTypes::FUZO), "Fuzo"},
      {static_cast<int>(FuzoTxTypes::FUZO_MIXING_TXS), "Fuzo Mixing Txs ..."},
      {static_cast<int>(FuzoTxTypes::SPEND_FUZO_COINS), "Spend Fuzo Coins"},
      {static_cast<int>(FuzoTxTypes::OTHER_FUZO_COINS), "Other Fuzo Coins"},
  };
  return names;
}

std::string spec_tx_name(int type) {
  auto it = SPEC_TX_NAMES().find(type);
  return it == SPEC_TX_NAMES().end() ? std::to_string(type) : it->second;
}

bool has_payload_class(uint16_t type) { return type != 0 && type <= 11 && type != 6 && type != 7; }

uint16_t tx_header_to_tx_type(const Bytes &header4) {
  if (header4.size() < 4) throw SerializationError("attempt to read past end of buffer");
  uint32_t v = uint32_t(header4[0]) | uint32_t(header4[1]) << 8 | uint32_t(header4[2]) << 16 |
               uint32_t(header4[3]) << 24;
  uint16_t type = static_cast<uint16_t>(v >> 16);
  return (type && (v & 0xFFFF) >= 3) ? type : 0;
}

// ---------------------------------------------------------------- helpers

bool TxOutPoint::hash_is_null() const {
  return hash.size() == 32 && std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; });
}

void TxOutPoint::serialize(BCDataStream &out) const {
  if (hash.size() != 32) throw ZunoTxError("TxOutPoint hash must be 32 bytes");
  out.write(hash);
  out.write_uint32(index == -1 ? 0xFFFFFFFFu : static_cast<uint32_t>(index));
}

TxOutPoint TxOutPoint::read_vds(BCDataStream &in) {
  TxOutPoint o;
  o.hash = in.read_bytes(32);
  uint32_t i = in.read_uint32();
  o.index = i == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(i);
  return o;
}

json::Value TxOutPoint::to_dict() const {
  json::Object o;
  o.set("hash", hash.empty() ? std::string() : hash_encode(hash));
  o.set("index", index);
  return o;
}

std::string TxOutPoint::to_str() const { return (hash.empty() ? std::string() : hash_encode(hash)) + ":" + std::to_string(index); }

std::string ProTxService::to_str() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

json::Value ProTxService::to_dict() const { return json::Object{{"ip", ip}, {"port", port}}; }

Bytes serialize_ip(std::string_view ip) {
  std::string text(ip);
  Bytes out(16, 0);
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
  } else {
    throw ZunoTxError("invalid IP address: " + text);
  }
  return out;
}

std::string str_ip(const Bytes &field16) {
  if (field16.size() != 16) throw ZunoTxError("IP address field must be 16 bytes");
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(field16.data(), mapped, 12) == 0) {
    inet_ntop(AF_INET, field16.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, field16.data(), buf, sizeof buf);
  }
  return buf;
}

std::pair<std::string, int> service_to_ip_port(std::string_view service) {
  std::string_view host, port;
  if (service.starts_with("[")) {
    auto close = service.find("]:");
    if (close == std::string_view::npos) throw ZunoTxError("invalid service: " + std::string(service));
    host = service.substr(1, close - 1);
    port = service.substr(close + 2);
  } else {
    auto colon = service.rfind(':');
    if (colon == std::string_view::npos) throw ZunoTxError("invalid service: " + std::string(service));
    host = service.substr(0, colon);
    port = service.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) throw ZunoTxError("invalid service: " + std::string(service));
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    throw ZunoTxError("invalid service port: " + std::string(service));
  Bytes field = serialize_ip(host);  // validates
  return {str_ip(field), p};
}

uint16_t read_uint16_nbo(BCDataStream &in) {
  const uint8_t *p = in.read_span(2);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

Bytes to_compact_size(int64_t size) {
  if (size < 0) throw ZunoTxError("Wroing size arg, must be >= 0");
  return var_int_bytes(static_cast<uint64_t>(size));
}

Bytes to_varbytes(const Bytes &b) {
  Bytes out = to_compact_size(static_cast<int64_t>(b.size()));
  append(out, b);
  return out;
}

Bytes read_varbytes(BCDataStream &in) { return in.read_varbytes(); }

void CTxIn::serialize(BCDataStream &out) const {
  if (hash.size() != 32) throw ZunoTxError("CTxIn hash must be 32 bytes");
  out.write(hash);
  out.write_uint32(index);
  out.write(to_varbytes(scriptSig));
  out.write_uint32(sequence);
}

CTxIn CTxIn::read_vds(BCDataStream &in) {
  CTxIn r;
  r.hash = in.read_bytes(32);
  r.index = in.read_uint32();
  r.scriptSig = in.read_varbytes();
  r.sequence = in.read_uint32();
  return r;
}

void CTxOut::serialize(BCDataStream &out) const {
  out.write_int64(value);
  out.write(to_varbytes(scriptPubKey));
}

CTxOut CTxOut::read_vds(BCDataStream &in) {
  CTxOut r;
  r.value = in.read_int64();
  r.scriptPubKey = in.read_varbytes();
  return r;
}

// ---------------------------------------------------------------- generic layout

Bytes ProTxBase::serialize(bool full) const {
  BCDataStream out;
  uint16_t version = 0;
  for (const auto &f : fields()) {
    switch (f.kind) {
      case PayloadField::U16: {
        uint16_t v = *std::get<uint16_t *>(f.ptr);
        if (std::string_view(f.name) == "version") version = v;
        out.write_uint16(v);
        break;
      }
      case PayloadField::U16BE: {
        uint16_t v = *std::get<uint16_t *>(f.ptr);
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        out.write(b, 2);
        break;
      }
      case PayloadField::U32: out.write_uint32(*std::get<uint32_t *>(f.ptr)); break;
      case PayloadField::I64: out.write_int64(*std::get<int64_t *>(f.ptr)); break;
      case PayloadField::FIXED:
      case PayloadField::SIG_FIXED:
      case PayloadField::QUORUM_ROOT: {
        if (f.kind == PayloadField::QUORUM_ROOT && version <= 1) break;
        const Bytes &b = *std::get<Bytes *>(f.ptr);
        if (b.size() != f.width)
          throw ZunoTxError(std::string(class_name()) + ": " + f.name + " must be " + std::to_string(f.width) +
                            " bytes, not " + std::to_string(b.size()));
        if (f.kind == PayloadField::SIG_FIXED && !full) break;
        out.write(b);
        break;
      }
      case PayloadField::VAR: out.write(to_varbytes(*std::get<Bytes *>(f.ptr))); break;
      case PayloadField::SIG_VAR:
        if (full) out.write(to_varbytes(*std::get<Bytes *>(f.ptr)));
        break;
      case PayloadField::TEXT: out.write_string(*std::get<std::string *>(f.ptr)); break;
      case PayloadField::IP: out.write(serialize_ip(*std::get<std::string *>(f.ptr))); break;
      case PayloadField::OUTPOINT: std::get<TxOutPoint *>(f.ptr)->serialize(out); break;
    }
  }
  return out.buffer();
}

void ProTxBase::read_vds(BCDataStream &in) {
  uint16_t version = 0;
  for (const auto &f : fields()) {
    switch (f.kind) {
      case PayloadField::U16:
        *std::get<uint16_t *>(f.ptr) = in.read_uint16();
        if (std::string_view(f.name) == "version") version = *std::get<uint16_t *>(f.ptr);
        break;
      case PayloadField::U16BE: *std::get<uint16_t *>(f.ptr) = read_uint16_nbo(in); break;
      case PayloadField::U32: *std::get<uint32_t *>(f.ptr) = in.read_uint32(); break;
      case PayloadField::I64: *std::get<int64_t *>(f.ptr) = in.read_int64(); break;
      case PayloadField::QUORUM_ROOT:
        if (version <= 1) {
          std::get<Bytes *>(f.ptr)->clear();
          break;
        }
        [[fallthrough]];
      case PayloadField::FIXED:
      case PayloadField::SIG_FIXED: *std::get<Bytes *>(f.ptr) = in.read_bytes(f.width); break;
      case PayloadField::VAR:
      case PayloadField::SIG_VAR: *std::get<Bytes *>(f.ptr) = in.read_varbytes(); break;
      case PayloadField::TEXT: *std::get<std::string *>(f.ptr) = in.read_string(); break;
      case PayloadField::IP: *std::get<std::string *>(f.ptr) = str_ip(in.read_bytes(16)); break;
      case PayloadField::OUTPOINT: *std::get<TxOutPoint *>(f.ptr) = TxOutPoint::read_vds(in); break;
    }
  }
}

json::Value ProTxBase::to_dict() const {
  json::Object o;
  uint16_t version = 0;
  for (const auto &f : fields()) {
    switch (f.kind) {
      case PayloadField::U16:
      case PayloadField::U16BE:
        o.set(f.name, *std::get<uint16_t *>(f.ptr));
        if (std::string_view(f.name) == "version") version = *std::get<uint16_t *>(f.ptr);
        break;
      case PayloadField::U32: o.set(f.name, *std::get<uint32_t *>(f.ptr)); break;
      case PayloadField::I64: o.set(f.name, *std::get<int64_t *>(f.ptr)); break;
      case PayloadField::QUORUM_ROOT:
        if (version <= 1) break;
        [[fallthrough]];
      case PayloadField::FIXED:
      case PayloadField::SIG_FIXED:
      case PayloadField::VAR:
      case PayloadField::SIG_VAR: o.set(f.name, bh2u(*std::get<Bytes *>(f.ptr))); break;
      case PayloadField::TEXT:
      case PayloadField::IP: o.set(f.name, *std::get<std::string *>(f.ptr)); break;
      case PayloadField::OUTPOINT: o.set(f.name, std::get<TxOutPoint *>(f.ptr)->to_dict()); break;
    }
  }
  return o;
}

std::unique_ptr<ProTxBase> ProTxBase::create(uint16_t tx_type) {
  switch (tx_type) {
    case SPEC_PRO_REG_TX: return std::make_unique<ZunoProRegTx>();
    case SPEC_PRO_UP_SERV_TX: return std::make_unique<ZunoProUpServTx>();
    case SPEC_PRO_UP_REG_TX: return std::make_unique<ZunoProUpRegTx>();
    case SPEC_PRO_UP_REV_TX: return std::make_unique<ZunoProUpRevTx>();
    case SPEC_CB_TX: return std::make_unique<ZunoCbTx>();
    case SPEC_SUB_TX_REGISTER: return std::make_unique<ZunoSubTxRegister>();
    case SPEC_SUB_TX_TOPUP: return std::make_unique<ZunoSubTxTopup>();
    case SPEC_SUB_TX_RESET_KEY: return std::make_unique<ZunoSubTxResetKey>();
    case SPEC_SUB_TX_CLOSE_ACCOUNT: return std::make_unique<ZunoSubTxCloseAccount>();
    default: return nullptr;
  }
}

bool ExtraPayload::operator==(const ExtraPayload &o) const {
  if (obj_ && o.obj_) return *obj_ == *o.obj_;
  if (obj_ || o.obj_) return false;
  return raw_ == o.raw_;
}

ExtraPayload read_extra_payload(BCDataStream &in, uint16_t tx_type) {
  if (tx_type == 0) return {};
  auto obj = ProTxBase::create(tx_type);
  if (!obj) throw ZunoTxError("Unkonwn tx type " + std::to_string(tx_type));
  size_t n = in.read_count(1);
  // The payload reads only its declared bytes, and must use all of them.
  const uint8_t *p = in.read_span(n);
  BCDataStream sub = BCDataStream::view(p, n);
  obj->read_vds(sub);
  if (sub.can_read_more())
    throw SerializationError("extra payload of " + std::string(obj->class_name()) + " has " +
                             std::to_string(sub.bytes_left()) + " unread bytes");
  return ExtraPayload(std::move(obj));
}

Bytes serialize_extra_payload(uint16_t tx_type, const ExtraPayload &payload) {
  if (tx_type == 0) throw ZunoTxError("No special tx type set to serialize");
  if (!has_payload_class(tx_type) || !payload.object()) {
    if (payload.object())
      throw ZunoTxError("Zuno tx_type not conform with extra payload class: " + std::to_string(tx_type) + ", " +
                        payload.object()->class_name());
    if (has_payload_class(tx_type))
      throw ZunoTxError("Zuno tx_type not conform with extra payload class: " + std::to_string(tx_type) + ", " +
                        bh2u(payload.raw()));
    return payload.raw();
  }
  if (payload.object()->tx_type() != tx_type)
    throw ZunoTxError("Zuno tx_type not conform with extra payload class: " + std::to_string(tx_type) + ", " +
                      payload.object()->class_name());
  return payload.object()->serialize();
}

ExtraPayload payload_from_hex_str(uint16_t tx_type, std::string_view hex) {
  if (tx_type == 0) return {};
  if (!is_hex_str(hex)) throw ZunoTxError("payload is not hex");
  Bytes raw = bfh(hex);
  auto obj = ProTxBase::create(tx_type);
  if (!obj) return ExtraPayload(std::move(raw));
  BCDataStream s = BCDataStream::view(raw.data(), raw.size());
  obj->read_vds(s);
  if (s.can_read_more()) throw SerializationError("extra junk at the end of payload");
  return ExtraPayload(std::move(obj));
}

json::Value payload_to_json(const ExtraPayload &payload) {
  if (payload.object()) return payload.object()->to_dict();
  return bh2u(payload.raw());
}

Bytes compute_inputs_hash(const Transaction &tx) {
  Bytes buf;
  buf.reserve(tx.num_inputs() * 36);
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const TxOutpoint &p = tx.txin(i).prevout;
    buf.insert(buf.end(), p.txid.rbegin(), p.txid.rend());
    for (int k = 0; k < 4; ++k) buf.push_back(static_cast<uint8_t>(p.out_idx >> (8 * k)));
  }
  return sha256d(buf);
}

// ---------------------------------------------------------------- layouts

using F = PayloadField;

std::vector<PayloadField> ZunoProRegTx::fields() {
  return {{"version", F::U16, 0, &version},
          {"type", F::U16, 0, &type},
          {"mode", F::U16, 0, &mode},
          {"collateralOutpoint", F::OUTPOINT, 0, &collateralOutpoint},
          {"ipAddress", F::IP, 0, &ipAddress},
          {"port", F::U16BE, 0, &port},
          {"KeyIdOwner", F::FIXED, 20, &KeyIdOwner},
          {"PubKeyOperator", F::FIXED, 48, &PubKeyOperator},
          {"KeyIdVoting", F::FIXED, 20, &KeyIdVoting},
          {"operatorReward", F::U16, 0, &operatorReward},
          {"scriptPayout", F::VAR, 0, &scriptPayout},
          {"inputsHash", F::FIXED, 32, &inputsHash},
          {"payloadSig", F::SIG_VAR, 0, &payloadSig}};
}

std::vector<PayloadField> ZunoProUpServTx::fields() {
  return {{"version", F::U16, 0, &version},
          {"proTxHash", F::FIXED, 32, &proTxHash},
          {"ipAddress", F::IP, 0, &ipAddress},
          {"port", F::U16BE, 0, &port},
          {"scriptOperatorPayout", F::VAR, 0, &scriptOperatorPayout},
          {"inputsHash", F::FIXED, 32, &inputsHash},
          {"payloadSig", F::SIG_FIXED, 96, &payloadSig}};
}

std::vector<PayloadField> ZunoProUpRegTx::fields() {
  return {{"version", F::U16, 0, &version},
          {"proTxHash", F::FIXED, 32, &proTxHash},
          {"mode", F::U16, 0, &mode},
          {"PubKeyOperator", F::FIXED, 48, &PubKeyOperator},
          {"KeyIdVoting", F::FIXED, 20, &KeyIdVoting},
          {"scriptPayout", F::VAR, 0, &scriptPayout},
          {"inputsHash", F::FIXED, 32, &inputsHash},
          {"payloadSig", F::SIG_VAR, 0, &payloadSig}};
}

std::vector<PayloadField> ZunoProUpRevTx::fields() {
  return {{"version", F::U16, 0, &version},
          {"proTxHash", F::FIXED, 32, &proTxHash},
          {"reason", F::U16, 0, &reason},
          {"inputsHash", F::FIXED, 32, &inputsHash},
          {"payloadSig", F::SIG_FIXED, 96, &payloadSig}};
}

std::vector<PayloadField> ZunoCbTx::fields() {
  return {{"version", F::U16, 0, &version},
          {"height", F::U32, 0, &height},
          {"merkleRootMNList", F::FIXED, 32, &merkleRootMNList},
          {"merkleRootQuorums", F::QUORUM_ROOT, 32, &merkleRootQuorums}};
}

std::vector<PayloadField> ZunoSubTxRegister::fields() {
  return {{"version", F::U16, 0, &version},
          {"userName", F::TEXT, 0, &userName},
          {"pubKey", F::FIXED, 48, &pubKey},
          {"payloadSig", F::FIXED, 96, &payloadSig}};
}

std::vector<PayloadField> ZunoSubTxTopup::fields() {
  return {{"version", F::U16, 0, &version}, {"regTxHash", F::FIXED, 32, &regTxHash}};
}

std::vector<PayloadField> ZunoSubTxResetKey::fields() {
  return {{"version", F::U16, 0, &version},
          {"regTxHash", F::FIXED, 32, &regTxHash},
          {"hashPrevSubTx", F::FIXED, 32, &hashPrevSubTx},
          {"creditFee", F::I64, 0, &creditFee},
          {"newPubKey", F::FIXED, 48, &newPubKey},
          {"payloadSig", F::FIXED, 96, &payloadSig}};
}

std::vector<PayloadField> ZunoSubTxCloseAccount::fields() {
  return {{"version", F::U16, 0, &version},
          {"regTxHash", F::FIXED, 32, &regTxHash},
          {"hashPrevSubTx", F::FIXED, 32, &hashPrevSubTx},
          {"creditFee", F::I64, 0, &creditFee},
          {"payloadSig", F::FIXED, 96, &payloadSig}};
}

// ---------------------------------------------------------------- text forms

namespace {
std::string line(const std::string &s) { return s + "\n"; }
std::string disp(const Bytes &hash) { return hash.size() == 32 ? hash_encode(hash) : bh2u(hash); }
}  // namespace

std::string ZunoProRegTx::to_text() const {
  return line("ProRegTx Version: " + std::to_string(version)) +
         line("type: " + std::to_string(type) + ", mode: " + std::to_string(mode)) +
         line("collateral: " + collateralOutpoint.to_str()) +
         line("ipAddress: " + ipAddress + ", port: " + std::to_string(port)) + line("KeyIdOwner: " + bh2u(KeyIdOwner)) +
         line("PubKeyOperator: " + bh2u(PubKeyOperator)) + line("KeyIdVoting: " + bh2u(KeyIdVoting)) +
         line("operatorReward: " + std::to_string(operatorReward)) + line("scriptPayout: " + bh2u(scriptPayout));
}

std::string ZunoProUpServTx::to_text() const {
  std::string s = line("ProUpServTx Version: " + std::to_string(version)) + line("proTxHash: " + disp(proTxHash)) +
                  line("ipAddress: " + ipAddress + ", port: " + std::to_string(port));
  if (!scriptOperatorPayout.empty()) s += line("scriptOperatorPayout: " + bh2u(scriptOperatorPayout));
  return s;
}

std::string ZunoProUpRegTx::to_text() const {
  return line("ProUpRegTx Version: " + std::to_string(version)) + line("proTxHash: " + disp(proTxHash)) +
         line("mode: " + std::to_string(mode)) + line("PubKeyOperator: " + bh2u(PubKeyOperator)) +
         line("KeyIdVoting: " + bh2u(KeyIdVoting)) + line("scriptPayout: " + bh2u(scriptPayout));
}

std::string ZunoProUpRevTx::to_text() const {
  return line("ProUpRevTx Version: " + std::to_string(version)) + line("proTxHash: " + disp(proTxHash)) +
         line("reason: " + std::to_string(reason));
}

std::string ZunoCbTx::to_text() const {
  std::string s = line("CbTx Version: " + std::to_string(version)) + line("height: " + std::to_string(height)) +
                  line("merkleRootMNList: " + disp(merkleRootMNList));
  if (version > 1) s += line("merkleRootQuorums: " + disp(merkleRootQuorums));
  return s;
}

std::string ZunoSubTxRegister::to_text() const {
  return line("SubTxRegister Version: " + std::to_string(version)) + line("userName: " + userName) +
         line("pubKey: " + bh2u(pubKey));
}

std::string ZunoSubTxTopup::to_text() const {
  return line("SubTxTopup Version: " + std::to_string(version)) + line("regTxHash: " + disp(regTxHash));
}

std::string ZunoSubTxResetKey::to_text() const {
  return line("SubTxResetKey Version: " + std::to_string(version)) + line("regTxHash: " + disp(regTxHash)) +
         line("hashPrevSubTx: " + disp(hashPrevSubTx)) + line("creditFee: " + std::to_string(creditFee)) +
         line("newPubKey: " + bh2u(newPubKey));
}

std::string ZunoSubTxCloseAccount::to_text() const {
  return line("SubTxCloseAccount Version: " + std::to_string(version)) + line("regTxHash: " + disp(regTxHash)) +
         line("hashPrevSubTx: " + disp(hashPrevSubTx)) + line("creditFee: " + std::to_string(creditFee));
}

// ---------------------------------------------------------------- hooks

void ZunoProRegTx::update_with_tx_data(const Transaction &tx) {
  if (collateralOutpoint.hash_is_null()) {
    for (size_t i = 0; i < tx.num_outputs(); ++i) {
      if (tx.txout(i).value == 1000 * COIN) {
        collateralOutpoint.index = static_cast<int64_t>(i);
        break;
      }
    }
  }
  inputsHash = compute_inputs_hash(tx);
}

void ZunoProRegTx::check_after_tx_prepared(const Transaction &tx) const {
  std::string coll = collateralOutpoint.to_str();
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const TxOutpoint &p = tx.txin(i).prevout;
    if (bh2u(p.txid) + ":" + std::to_string(p.out_idx) == coll)
      throw ZunoTxError(
          "Collateral outpoint used as ProRegTx input.\n"
          "Please select coins to spend at Coins tab of freeze collateral at Addresses tab.");
  }
}

namespace {
Bytes payload_hash(const ProTxBase &p) { return sha256d(p.serialize(false)); }
}  // namespace

void ZunoProRegTx::update_before_sign(const Transaction &, PayloadSigningWallet &w,
                                      const std::optional<std::string> &pw) {
  if (payloadSig.empty()) return;
  auto addrs = w.collateral_coin_addresses(hash_encode(collateralOutpoint.hash),
                                           static_cast<uint32_t>(collateralOutpoint.index));
  if (addrs.size() != 1) return;
  std::string message = payload_sig_msg_part + hash_encode(payload_hash(*this));
  payloadSig = w.sign_message(addrs[0], to_bytes(message), pw);
}

void ZunoProUpServTx::update_with_tx_data(const Transaction &tx) { inputsHash = compute_inputs_hash(tx); }
void ZunoProUpRegTx::update_with_tx_data(const Transaction &tx) { inputsHash = compute_inputs_hash(tx); }
void ZunoProUpRevTx::update_with_tx_data(const Transaction &tx) { inputsHash = compute_inputs_hash(tx); }

void ZunoProUpRegTx::update_before_sign(const Transaction &, PayloadSigningWallet &w,
                                        const std::optional<std::string> &pw) {
  auto owner = w.masternode_owner_address(hash_encode(proTxHash));
  if (!owner) return;
  payloadSig = w.sign_digest(*owner, payload_hash(*this), pw);
}

namespace {
void bls_sign_payload(const ProTxBase &p, const Bytes &protx_hash, Bytes &sig, PayloadSigningWallet &w,
                      const std::optional<std::string> &pw) {
  auto secret = w.masternode_operator_secret(hash_encode(protx_hash), pw);
  if (!secret) return;
  auto key = bls::BlsSecretKey::from_bytes(*secret);
  wipe(*secret);
  if (!key) return;
  Bytes h = payload_hash(p);
  bls::BlsMessage msg{};
  std::copy(h.begin(), h.end(), msg.begin());
  auto s = key->sign(msg);
  sig.assign(s.bytes().begin(), s.bytes().end());
}
}  // namespace

void ZunoProUpServTx::update_before_sign(const Transaction &, PayloadSigningWallet &w,
                                         const std::optional<std::string> &pw) {
  bls_sign_payload(*this, proTxHash, payloadSig, w, pw);
}

void ZunoProUpRevTx::update_before_sign(const Transaction &, PayloadSigningWallet &w,
                                        const std::optional<std::string> &pw) {
  bls_sign_payload(*this, proTxHash, payloadSig, w, pw);
}

}  // namespace halvoren
