/*
 * Encodes and decodes the mixing messages dsa, dsi, dss, dsf, dsc, dssu, dsq and dstx through
 * BCDataStream, following a read, serialize and to_str pattern for each. Input lists go through
 * shared helpers that apply FUZO_ENTRY_MAX_SIZE on both the read and write side. Collateral
 * transactions are stored as hex text of the re-encoded transaction and turned back into bytes
 * when written. dsq and dstx also provide msg_hash, a sha256d over every field except vchSig.
 */
#include "core/p2p/p2p_mixing.h"

#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"

namespace halvoren {

namespace {

// Smallest serialized input (hash, index, empty script, sequence) and output.
constexpr size_t MIN_TXIN_SIZE = 32 + 4 + 1 + 4;
// These minimums are passed to read_list_size as per-entry sizes; an input is at least 41 bytes
// and an output at least 9.
constexpr size_t MIN_TXOUT_SIZE = 8 + 1;

// limit_text is the error for a count above FUZO_ENTRY_MAX_SIZE, so each message reports its own
// name.
std::vector<CTxIn> read_inputs(BCDataStream &vds, std::string_view limit_text) {
  size_t n = p2p::read_list_size(vds, MIN_TXIN_SIZE, FUZO_ENTRY_MAX_SIZE, limit_text);
  std::vector<CTxIn> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back(CTxIn::read_vds(vds));
  return v;
}

void write_inputs(BCDataStream &out, const std::vector<CTxIn> &inputs, std::string_view limit_text) {
  // The write side applies the same cap and message as read_inputs, before the count is written.
  if (inputs.size() > FUZO_ENTRY_MAX_SIZE) throw ZunoMsgError(std::string(limit_text));
  out.write_compact_size_u(inputs.size());
  for (const auto &in : inputs) in.serialize(out);
}

// The collateral is carried as hex of a whole transaction.
std::string read_tx_hex(BCDataStream &vds) { return bh2u(p2p::transaction_bytes(p2p::read_transaction(vds))); }

std::string txin_text(const CTxIn &in) {
  return "CTxIn(" + p2p::disp(in.hash) + ":" + std::to_string(in.index) + ", scriptSig=" + bh2u(in.scriptSig) +
         ", sequence=" + std::to_string(in.sequence) + ")";
}

std::string txout_text(const CTxOut &out) {
  return "CTxOut(value=" + std::to_string(out.value) + ", scriptPubKey=" + bh2u(out.scriptPubKey) + ")";
}

// A transaction whose txid is not available shows as "?" in the log text.
std::string txid_text(const Transaction &tx) { return tx.txid().value_or("?"); }

}  // namespace

// ---------------------------------------------------------------- dsa

ZunoDsaMsg ZunoDsaMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDsaMsg m;
  m.nDenom = vds.read_int32();
  // The collateral is parsed as a full transaction and kept as hex of its bytes as
  // transaction_bytes encodes them.
  m.txCollateral = read_tx_hex(vds);
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDsaMsg::serialize() const {
  BCDataStream out;
  out.write_int32(nDenom);
  // The stored hex is written raw with no length prefix; the reader finds its end by parsing it
  // with read_transaction.
  out.write(p2p::hex_to_bytes(txCollateral));
  return out.buffer();
}

std::string ZunoDsaMsg::to_str() const {
  return std::string(CLS) + "(nDenom=" + std::to_string(nDenom) + ", txCollateral=" + txCollateral + ")";
}

// ---------------------------------------------------------------- dsi

ZunoDsiMsg ZunoDsiMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDsiMsg m;
  // Wire order is inputs, collateral transaction, then outputs, with each list capped at
  // FUZO_ENTRY_MAX_SIZE.
  m.vecTxDSIn = read_inputs(vds, "dsi msg: too many inputs");
  m.txCollateral = read_tx_hex(vds);
  size_t n = p2p::read_list_size(vds, MIN_TXOUT_SIZE, FUZO_ENTRY_MAX_SIZE, "dsi msg: too many outputs");
  m.vecTxDSOut.reserve(n);
  for (size_t i = 0; i < n; ++i) m.vecTxDSOut.push_back(CTxOut::read_vds(vds));
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDsiMsg::serialize() const {
  // The output cap is checked up front; the input cap is checked inside write_inputs.
  if (vecTxDSOut.size() > FUZO_ENTRY_MAX_SIZE) throw ZunoMsgError("dsi msg: too many outputs");
  BCDataStream out;
  write_inputs(out, vecTxDSIn, "dsi msg: too many inputs");
  out.write(p2p::hex_to_bytes(txCollateral));
  out.write_compact_size_u(vecTxDSOut.size());
  for (const auto &o : vecTxDSOut) o.serialize(out);
  return out.buffer();
}

std::string ZunoDsiMsg::to_str() const {
  return std::string(CLS) + "(vecTxDSIn=" + p2p::list_text(vecTxDSIn, txin_text) + ", txCollateral=" + txCollateral +
         ", vecTxDSOut=" + p2p::list_text(vecTxDSOut, txout_text) + ")";
}

// ---------------------------------------------------------------- dss

ZunoDssMsg ZunoDssMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDssMsg m;
  m.inputs = read_inputs(vds, "dss msg: too many inputs");
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

// dss carries only the input list, with the same cap and helper as dsi.
Bytes ZunoDssMsg::serialize() const {
  BCDataStream out;
  write_inputs(out, inputs, "dss msg: too many inputs");
  return out.buffer();
}

std::string ZunoDssMsg::to_str() const {
  return std::string(CLS) + "(inputs=" + p2p::list_text(inputs, txin_text) + ")";
}

// ---------------------------------------------------------------- dsf

ZunoDsfMsg ZunoDsfMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDsfMsg m;
  m.sessionID = vds.read_int32();
  m.txFinal = p2p::read_transaction(vds);
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDsfMsg::serialize() const {
  BCDataStream out;
  out.write_int32(sessionID);
  // The final transaction follows sessionID directly, with no length prefix.
  out.write(p2p::transaction_bytes(txFinal));
  return out.buffer();
}

std::string ZunoDsfMsg::to_str() const {
  // Only the txid of the final transaction is logged, not its contents.
  return std::string(CLS) + "(sessionID=" + std::to_string(sessionID) + ", txFinal=" + txid_text(txFinal) + ")";
}

// ---------------------------------------------------------------- dsc, dssu

ZunoDscMsg ZunoDscMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDscMsg m;
  // dsc is two int32 fields, 8 bytes in all.
  m.sessionID = vds.read_int32();
  m.messageID = vds.read_int32();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDscMsg::serialize() const {
  BCDataStream out;
  out.write_int32(sessionID);
  out.write_int32(messageID);
  return out.buffer();
}

std::string ZunoDscMsg::to_str() const {
  return std::string(CLS) + "(sessionID=" + std::to_string(sessionID) +
         ", messageID=" + enum_text<DSMessageIDs>(messageID) + ")";
}

ZunoDssuMsg ZunoDssuMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDssuMsg m;
  m.sessionID = vds.read_int32();
  m.state = vds.read_int32();
  m.entriesCount = vds.read_int32();
  m.statusUpdate = vds.read_int32();
  m.messageID = vds.read_int32();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

// Five int32 fields, 20 bytes in all, written in the same order read takes them.
Bytes ZunoDssuMsg::serialize() const {
  BCDataStream out;
  out.write_int32(sessionID);
  out.write_int32(state);
  out.write_int32(entriesCount);
  out.write_int32(statusUpdate);
  out.write_int32(messageID);
  return out.buffer();
}

std::string ZunoDssuMsg::to_str() const {
  // state, statusUpdate and messageID are stored as raw int32 and only named through enum_text
  // when logged.
  return std::string(CLS) + "(sessionID=" + std::to_string(sessionID) + ", state=" + enum_text<DSPoolState>(state) +
         ", entriesCount=" + std::to_string(entriesCount) +
         ", statusUpdate=" + enum_text<DSPoolStatusUpdate>(statusUpdate) +
         ", messageID=" + enum_text<DSMessageIDs>(messageID) + ")";
}

// ---------------------------------------------------------------- dsq

ZunoDsqMsg ZunoDsqMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDsqMsg m;
  m.nDenom = vds.read_int32();
  m.masternodeOutPoint = TxOutPoint::read_vds(vds);
  m.nTime = vds.read_int64();
  m.fReady = vds.read_uint8();
  // vchSig is length-prefixed on the wire but must be exactly DS_SIG_SIZE long; serialize refuses
  // other lengths with the same message.
  m.vchSig = p2p::read_sized_varbytes(vds, DS_SIG_SIZE, "dsq msg: wrong vchSig length");
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDsqMsg::serialize() const {
  if (vchSig.size() != DS_SIG_SIZE) throw ZunoMsgError("dsq msg: wrong vchSig length");
  BCDataStream out;
  out.write_int32(nDenom);
  masternodeOutPoint.serialize(out);
  out.write_int64(nTime);
  out.write_uint8(fReady);
  p2p::write_varbytes(out, vchSig);
  return out.buffer();
}

std::string ZunoDsqMsg::to_str() const {
  return std::string(CLS) + "(nDenom=" + std::to_string(nDenom) +
         ", masternodeOutPoint=" + masternodeOutPoint.to_str() + ", nTime=" + std::to_string(nTime) +
         ", fReady=" + std::to_string(fReady) + ", vchSig=" + bh2u(vchSig) + ")";
}

// Hashes the same bytes serialize writes, in the same order, up to but not including vchSig, so
// the signature covers nDenom, the outpoint, nTime and fReady.
Bytes ZunoDsqMsg::msg_hash() const {
  BCDataStream pre;
  pre.write_int32(nDenom);
  masternodeOutPoint.serialize(pre);
  pre.write_int64(nTime);
  pre.write_uint8(fReady);
  return sha256d(pre.buffer());
}

// ---------------------------------------------------------------- dstx

ZunoDstxMsg ZunoDstxMsg::read(BCDataStream &vds, bool to_end) {
  ZunoDstxMsg m;
  m.tx = p2p::read_transaction(vds);
  m.masternodeOutPoint = TxOutPoint::read_vds(vds);
  // Unlike dsq, the signature sits between the outpoint and sigTime on the wire.
  m.vchSig = p2p::read_sized_varbytes(vds, DS_SIG_SIZE, "dstx msg: wrong vchSig length");
  m.sigTime = vds.read_int64();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoDstxMsg::serialize() const {
  if (vchSig.size() != DS_SIG_SIZE) throw ZunoMsgError("dstx msg: wrong vchSig length");
  BCDataStream out;
  out.write(p2p::transaction_bytes(tx));
  masternodeOutPoint.serialize(out);
  p2p::write_varbytes(out, vchSig);
  out.write_int64(sigTime);
  return out.buffer();
}

std::string ZunoDstxMsg::to_str() const {
  return std::string(CLS) + "(tx=" + txid_text(tx) + ", masternodeOutPoint=" + masternodeOutPoint.to_str() +
         ", vchSig=" + bh2u(vchSig) + ", sigTime=" + std::to_string(sigTime) + ")";
}

// The preimage leaves out vchSig but keeps sigTime, giving tx, outpoint, sigTime; this differs
// from the wire order, where vchSig comes before sigTime.
Bytes ZunoDstxMsg::msg_hash() const {
  BCDataStream pre;
  pre.write(p2p::transaction_bytes(tx));
  masternodeOutPoint.serialize(pre);
  pre.write_int64(sigTime);
  return sha256d(pre.buffer());
}

}  // namespace halvoren
