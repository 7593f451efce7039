/*
 * Reads and writes the simplified masternode list on the wire: list entries, quorum final
 * commitments, deleted quorums, the getmnlistd request and the mnlistdiff answer. Each read takes
 * fields in wire order and, when to_end is set, fails if bytes remain. Each write emits the same
 * order and refuses fixed fields of the wrong length, so a record read and written back gives the
 * same bytes. The diff reader calls the entry and commitment readers with to_end false, so each
 * stops at its own last byte inside the larger message. Entries also convert to and from JSON
 * records, with hashes in display order and the voting key as a P2PKH address.
 */
#include "core/p2p/p2p_mnlist.h"

#include <algorithm>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/p2p_messages_base.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

using p2p::disp;

namespace {

// A bit field: compact bit count, then its bytes, checked against the bytes left.
void read_bitfield(BCDataStream &vds, uint64_t &bits, Bytes &bytes) {
  // The byte count follows from the bit count, e.g. 10 bits need 2 bytes. It is checked against
  // the bytes left before read_bytes, so a huge claimed count fails before anything is allocated.
  bits = vds.read_compact_size();
  uint64_t n = bitfield_bytes(bits);
  if (n > vds.bytes_left()) throw SerializationError("attempt to read past end of buffer");
  bytes = vds.read_bytes(static_cast<size_t>(n));
}

void write_bitfield(BCDataStream &out, uint64_t bits, const Bytes &bytes, std::string_view what) {
  // A count that does not match, e.g. 9 bits with 1 byte, is refused so the written bit count
  // always agrees with the bytes that follow it.
  if (bytes.size() != bitfield_bytes(bits))
    throw SerializationError(std::string(what) + ": " + std::to_string(bytes.size()) + " bytes for " +
                             std::to_string(bits) + " bits");
  out.write_compact_size_u(bits);
  out.write(bytes);
}

// Returns a reference into the record itself, so it is valid only while the record lives. An
// absent key and a non-string value both throw.
const std::string &record_string(const json::Value &record, std::string_view key) {
  const json::Value *v = record.find(key);
  if (!v || !v->is_string()) throw SerializationError("ZunoSMLEntry: missing or bad " + std::string(key));
  return v->as_string();
}

// The length is checked on the decoded bytes. With display_order the bytes are then reversed,
// turning displayed hash hex into internal order, e.g. bytes ab..cd become cd..ab.
Bytes record_hex(const json::Value &record, std::string_view key, size_t size, bool display_order) {
  const std::string &text = record_string(record, key);
  Bytes b = p2p::hex_to_bytes(text);
  if (b.size() != size) throw SerializationError("ZunoSMLEntry: bad length of " + std::string(key));
  if (display_order) std::reverse(b.begin(), b.end());
  return b;
}

}  // namespace

// ---------------------------------------------------------------- SML entry

ZunoSMLEntry ZunoSMLEntry::read(BCDataStream &vds, bool to_end) {
  // Field widths 32+32+16+2+48+20+1 add up to SIZE (151). The bytes are kept as read, so hash()
  // covers exactly what the peer sent.
  ZunoSMLEntry e;
  e.proRegTxHash = p2p::read_hash(vds);
  e.confirmedHash = p2p::read_hash(vds);
  e.ipAddress = p2p::read_fixed(vds, 16);
  e.port = p2p::read_port(vds);
  e.pubKeyOperator = p2p::read_fixed(vds, 48);
  e.keyIDVoting = p2p::read_fixed(vds, 20);
  e.isValid = vds.read_uint8();
  if (to_end) p2p::expect_end(vds, CLS);
  return e;
}

// write_fixed throws on any field of the wrong length, so a successful write is always exactly 151
// bytes.
void ZunoSMLEntry::write(BCDataStream &out) const {
  p2p::write_fixed(out, proRegTxHash, 32, "proRegTxHash");
  p2p::write_fixed(out, confirmedHash, 32, "confirmedHash");
  p2p::write_fixed(out, ipAddress, 16, "ipAddress");
  p2p::write_port(out, port);
  p2p::write_fixed(out, pubKeyOperator, 48, "pubKeyOperator");
  p2p::write_fixed(out, keyIDVoting, 20, "keyIDVoting");
  out.write_uint8(isValid);
}

Bytes ZunoSMLEntry::serialize() const {
  BCDataStream out;
  write(out);
  return out.buffer();
}

// The hash covers the whole serialization, so changing any field, isValid included, changes the
// entry hash.
Bytes ZunoSMLEntry::hash() const { return sha256d(serialize()); }

std::string ZunoSMLEntry::service() const {
  std::string ip = ip_field_text(ipAddress);
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port);
}

std::string ZunoSMLEntry::to_str() const {
  return std::string(CLS) + "(proRegTxHash=" + disp(proRegTxHash) + ", confirmedHash=" + disp(confirmedHash) +
         ", service=" + service() + ", pubKeyOperator=" + bh2u(pubKeyOperator) +
         ", keyIDVoting=" + bh2u(keyIDVoting) + ", isValid=" + std::to_string(isValid) + ")";
}

json::Value ZunoSMLEntry::to_record() const {
  json::Object o;
  o.set("proRegTxHash", disp(proRegTxHash));
  o.set("confirmedHash", disp(confirmedHash));
  o.set("service", service());
  o.set("pubKeyOperator", bh2u(pubKeyOperator));
  o.set("votingAddress", hash160_to_p2pkh(keyIDVoting));
  o.set("isValid", isValid != 0);
  return o;
}

// Undoes to_record: the two hashes are reversed back to internal order, while pubKeyOperator is
// plain hex and is not reversed.
ZunoSMLEntry ZunoSMLEntry::from_record(const json::Value &record) {
  if (!record.is_object()) throw SerializationError("ZunoSMLEntry: record must be an object");
  ZunoSMLEntry e;
  e.proRegTxHash = record_hex(record, "proRegTxHash", 32, true);
  e.confirmedHash = record_hex(record, "confirmedHash", 32, true);
  auto [ip, port] = service_to_ip_port(record_string(record, "service"));
  e.ipAddress = serialize_ip(ip);
  e.port = static_cast<uint16_t>(port);
  e.pubKeyOperator = record_hex(record, "pubKeyOperator", 48, false);
  try {
    auto [addrtype, h160] = b58_address_to_hash160(record_string(record, "votingAddress"));
    if (addrtype != net().ADDRTYPE_P2PKH) throw SerializationError("ZunoSMLEntry: votingAddress is not P2PKH");
    e.keyIDVoting = std::move(h160);
  } catch (const BitcoinException &ex) {
    throw SerializationError(std::string("ZunoSMLEntry: bad votingAddress: ") + ex.what());
  }
  // isValid may be a JSON bool or the integer 0 or 1. Any other integer, any other type, or a
  // missing key throws.
  const json::Value *valid = record.find("isValid");
  if (valid && valid->is_bool()) {
    e.isValid = valid->as_bool() ? 1 : 0;
  } else if (valid && valid->is_int() && (valid->as_int() == 0 || valid->as_int() == 1)) {
    e.isValid = static_cast<uint8_t>(valid->as_int());
  } else {
    throw SerializationError("ZunoSMLEntry: missing or bad isValid");
  }
  return e;
}

// ---------------------------------------------------------------- quorum commitment

ZunoQFCommitMsg ZunoQFCommitMsg::read(BCDataStream &vds, bool to_end) {
  // The two bit fields have variable length between fixed fields, so each is read with its own
  // count and checked against the bytes left.
  ZunoQFCommitMsg q;
  q.version = vds.read_uint16();
  q.llmqType = vds.read_uint8();
  q.quorumHash = p2p::read_hash(vds);
  read_bitfield(vds, q.signersSize, q.signers);
  read_bitfield(vds, q.validMembersSize, q.validMembers);
  q.quorumPublicKey = p2p::read_fixed(vds, 48);
  q.quorumVvecHash = p2p::read_hash(vds);
  q.quorumSig = p2p::read_fixed(vds, 96);
  q.sig = p2p::read_fixed(vds, 96);
  if (to_end) p2p::expect_end(vds, CLS);
  return q;
}

void ZunoQFCommitMsg::write(BCDataStream &out) const {
  out.write_uint16(version);
  out.write_uint8(llmqType);
  p2p::write_fixed(out, quorumHash, 32, "quorumHash");
  write_bitfield(out, signersSize, signers, "signers");
  write_bitfield(out, validMembersSize, validMembers, "validMembers");
  p2p::write_fixed(out, quorumPublicKey, 48, "quorumPublicKey");
  p2p::write_fixed(out, quorumVvecHash, 32, "quorumVvecHash");
  p2p::write_fixed(out, quorumSig, 96, "quorumSig");
  p2p::write_fixed(out, sig, 96, "sig");
}

Bytes ZunoQFCommitMsg::serialize() const {
  BCDataStream out;
  write(out);
  return out.buffer();
}

// The hash is over the full serialization, signatures included.
Bytes ZunoQFCommitMsg::hash() const { return sha256d(serialize()); }

std::string ZunoQFCommitMsg::to_str() const {
  return std::string(CLS) + "(version=" + std::to_string(version) + ", llmqType=" + enum_text<LLMQType>(llmqType) +
         ", quorumHash=" + disp(quorumHash) + ", signersSize=" + std::to_string(signersSize) +
         ", signers=" + bh2u(signers) + ", validMembersSize=" + std::to_string(validMembersSize) +
         ", validMembers=" + bh2u(validMembers) + ", quorumPublicKey=" + bh2u(quorumPublicKey) +
         ", quorumVvecHash=" + disp(quorumVvecHash) + ", quorumSig=" + bh2u(quorumSig) + ", sig=" + bh2u(sig) + ")";
}

// There is no to_end flag: this record is only read inside mnlistdiff. Its 1 + 32 bytes match
// SIZE.
DeletedQuorum DeletedQuorum::read(BCDataStream &vds) {
  DeletedQuorum d;
  d.llmqType = vds.read_uint8();
  d.quorumHash = p2p::read_hash(vds);
  return d;
}

void DeletedQuorum::write(BCDataStream &out) const {
  out.write_uint8(llmqType);
  p2p::write_fixed(out, quorumHash, 32, "quorumHash");
}

std::string DeletedQuorum::to_str() const {
  return "DeletedQuorum(llmqType=" + enum_text<LLMQType>(llmqType) + ", quorumHash=" + disp(quorumHash) + ")";
}

// ---------------------------------------------------------------- getmnlistd

ZunoGetMNListDMsg ZunoGetMNListDMsg::read(BCDataStream &vds, bool to_end) {
  // The request is exactly two hashes (64 bytes), kept in internal order.
  ZunoGetMNListDMsg m;
  m.baseBlockHash = p2p::read_hash(vds);
  m.blockHash = p2p::read_hash(vds);
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoGetMNListDMsg::serialize() const {
  BCDataStream out;
  p2p::write_fixed(out, baseBlockHash, 32, "baseBlockHash");
  p2p::write_fixed(out, blockHash, 32, "blockHash");
  return out.buffer();
}

std::string ZunoGetMNListDMsg::to_str() const {
  return std::string(CLS) + "(baseBlockHash=" + disp(baseBlockHash) + ", blockHash=" + disp(blockHash) + ")";
}

// ---------------------------------------------------------------- mnlistdiff

ZunoMNListDiffMsg ZunoMNListDiffMsg::read(BCDataStream &vds, bool to_end) {
  ZunoMNListDiffMsg m;
  m.baseBlockHash = p2p::read_hash(vds);
  m.blockHash = p2p::read_hash(vds);
  m.totalTransactions = vds.read_uint32();
  // The second argument is the smallest size of one item, so a count is refused before reserve
  // when the bytes left cannot hold that many, e.g. 100 bytes left allow at most 3 hashes.
  size_t n = p2p::read_list_size(vds, 32);
  m.merkleHashes.reserve(n);
  for (size_t i = 0; i < n; ++i) m.merkleHashes.push_back(p2p::read_hash(vds));
  // Flags are one byte each, so a count that fits bytes_left can be read directly.
  n = p2p::read_list_size(vds, 1);
  m.merkleFlags = vds.read_bytes(n);
  // The coinbase transaction is taken as its exact bytes, special payload included.
  m.cbTx = p2p::read_transaction(vds);
  n = p2p::read_list_size(vds, 32);
  m.deletedMNs.reserve(n);
  for (size_t i = 0; i < n; ++i) m.deletedMNs.push_back(p2p::read_hash(vds));
  // Each entry is a fixed 151 bytes, so SIZE is an exact bound for the count.
  n = p2p::read_list_size(vds, ZunoSMLEntry::SIZE);
  m.mnList.reserve(n);
  for (size_t i = 0; i < n; ++i) m.mnList.push_back(ZunoSMLEntry::read(vds, false));
  // A message that ends after mnList is the older format. The quorum lists stay empty and
  // has_quorums records the absence, so serialize can reproduce it.
  m.has_quorums = vds.can_read_more();
  if (m.has_quorums) {
    n = p2p::read_list_size(vds, DeletedQuorum::SIZE);
    m.deletedQuorums.reserve(n);
    for (size_t i = 0; i < n; ++i) m.deletedQuorums.push_back(DeletedQuorum::read(vds));
    // MIN_SIZE is only a lower bound, since bit fields can be longer. A count that passes here can
    // still fail later inside a commitment's read.
    n = p2p::read_list_size(vds, ZunoQFCommitMsg::MIN_SIZE);
    m.newQuorums.reserve(n);
    for (size_t i = 0; i < n; ++i) m.newQuorums.push_back(ZunoQFCommitMsg::read(vds, false));
  }
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

// Fields are written in the same order read() expects, with compact counts before each list.
Bytes ZunoMNListDiffMsg::serialize() const {
  BCDataStream out;
  p2p::write_fixed(out, baseBlockHash, 32, "baseBlockHash");
  p2p::write_fixed(out, blockHash, 32, "blockHash");
  out.write_uint32(totalTransactions);
  out.write_compact_size_u(merkleHashes.size());
  for (const auto &h : merkleHashes) p2p::write_fixed(out, h, 32, "merkle hash");
  p2p::write_varbytes(out, merkleFlags);
  out.write(p2p::transaction_bytes(cbTx));
  out.write_compact_size_u(deletedMNs.size());
  for (const auto &h : deletedMNs) p2p::write_fixed(out, h, 32, "deleted masternode hash");
  out.write_compact_size_u(mnList.size());
  for (const auto &e : mnList) e.write(out);
  // The quorum section is written when the message was read with it or when either list has items.
  // A diff read without that section and left unchanged serializes to the same bytes.
  if (has_quorums || !deletedQuorums.empty() || !newQuorums.empty()) {
    out.write_compact_size_u(deletedQuorums.size());
    for (const auto &d : deletedQuorums) d.write(out);
    out.write_compact_size_u(newQuorums.size());
    for (const auto &q : newQuorums) q.write(out);
  }
  return out.buffer();
}

std::string ZunoMNListDiffMsg::to_str() const {
  // The txid may be unavailable; "?" then stands in the log text.
  std::string cb = cbTx.txid().value_or("?");
  return std::string(CLS) + "(baseBlockHash=" + disp(baseBlockHash) + ", blockHash=" + disp(blockHash) +
         ", totalTransactions=" + std::to_string(totalTransactions) +
         ", merkleHashes=" + std::to_string(merkleHashes.size()) +
         ", merkleFlags=" + std::to_string(merkleFlags.size()) + ", cbTx=" + cb +
         ", deletedMNs=" + std::to_string(deletedMNs.size()) + ", mnList=" + std::to_string(mnList.size()) +
         ", deletedQuorums=" + std::to_string(deletedQuorums.size()) +
         ", newQuorums=" + std::to_string(newQuorums.size()) + ")";
}

}  // namespace halvoren
