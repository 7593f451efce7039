/*
 * Encodes and decodes the base peer messages (version, senddsq, ping, pong, addr, inv, getdata,
 * filterload, filteradd) to and from BCDataStream. Each read takes the fields in wire order and,
 * when to_end is set, calls expect_end so that leftover bytes fail. Each serialize checks the same
 * limits as read before writing the fields in that order. List messages read their count through
 * read_list_size with a per-entry size and a maximum, and the anonymous helpers let inv and
 * getdata share one layout while naming their own command in errors.
 */
#include "core/p2p/p2p_messages_base.h"

#include "core/foundations/quoted.h"
#include "core/p2p/p2p_enums.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

using p2p::disp;

namespace {

// Returns an empty string for an unset field so it drops out of the log text; relay = 1 gives ",
// relay=1".
std::string opt_text(std::string_view name, const std::optional<uint8_t> &v) {
  return v ? ", " + std::string(name) + "=" + std::to_string(*v) : std::string();
}

// inv and getdata share their layout and differ in the command named by the errors.
std::vector<ZunoInventory> read_inventory(BCDataStream &vds, std::string_view cmd) {
  // Passes the 36-byte entry size and MAX_INV_ENTRIES; with cmd "inv" an oversized count fails
  // with "inv msg: too long inventory".
  size_t n = p2p::read_list_size(vds, ZunoInventory::SIZE, MAX_INV_ENTRIES,
                                 std::string(cmd) + " msg: too long inventory");
  std::vector<ZunoInventory> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(ZunoInventory::read(vds));
  return items;
}

Bytes write_inventory(const std::vector<ZunoInventory> &items, std::string_view cmd) {
  // The send side checks the same 50000-entry limit before any byte is written, so a failing call
  // leaves no partial payload.
  if (items.size() > MAX_INV_ENTRIES) throw ZunoMsgError(std::string(cmd) + " msg: too long inventory to send");
  BCDataStream out;
  out.write_compact_size_u(items.size());
  for (const auto &item : items) item.write(out);
  return out.buffer();
}

std::string inventory_text(std::string_view cls, const std::vector<ZunoInventory> &items) {
  return std::string(cls) + "(inventory=" + p2p::list_text(items, [](const ZunoInventory &i) { return i.to_str(); }) +
         ")";
}

}  // namespace

std::string ip_field_text(const Bytes &ip16) { return str_ip(ip16); }

// ---------------------------------------------------------------- version

ZunoVersionMsg ZunoVersionMsg::read(BCDataStream &vds, bool to_end) {
  ZunoVersionMsg m;
  // Wire order is version, services, the 8-byte timestamp, the receiver's services, ip and port,
  // the sender's services, ip and port, nonce, user agent and start height, then up to three
  // optional trailing fields.
  m.version = vds.read_int32();
  m.services = vds.read_uint64();
  m.timestamp = vds.read_int64();
  m.recv_services = vds.read_uint64();
  m.recv_ip = p2p::read_fixed(vds, 16);
  m.recv_port = p2p::read_port(vds);
  m.trans_services = vds.read_uint64();
  m.trans_ip = p2p::read_fixed(vds, 16);
  m.trans_port = p2p::read_port(vds);
  m.nonce = vds.read_uint64();
  // The length is checked against MAX_USER_AGENT_SIZE (256) before read_span, so an oversized
  // count fails with ZunoMsgError rather than as a short read; assign then copies the bytes into
  // the string.
  uint64_t ua_len = vds.read_compact_size();
  if (ua_len > MAX_USER_AGENT_SIZE) throw ZunoMsgError("version msg: user_agent too long");
  const uint8_t *ua = vds.read_span(static_cast<size_t>(ua_len));
  m.user_agent.assign(reinterpret_cast<const char *>(ua), static_cast<size_t>(ua_len));
  m.start_height = vds.read_int32();
  // Optional fields are read strictly in order while bytes remain. One spare byte sets only relay.
  // Any byte left over after relay starts a 32-byte challenge, so fewer than 32 remaining bytes
  // make read_fixed fail.
  if (vds.can_read_more()) m.relay = vds.read_uint8();
  if (vds.can_read_more()) m.mnauth_challenge = p2p::read_fixed(vds, 32);
  if (vds.can_read_more()) m.fMasternode = vds.read_uint8();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoVersionMsg::serialize() const {
  // read keeps all 8 timestamp bytes as int64, but only values from 0 to 0xFFFFFFFF can be
  // written, as the low 4 bytes followed by the 4 zero bytes below.
  if (timestamp < 0 || timestamp > 0xFFFFFFFFLL) throw SerializationError("version msg: timestamp out of range");
  // Because read assigns trailing fields by position, a later field without the earlier ones would
  // be read back as the wrong field; fMasternode alone, for instance, would be taken as the first
  // byte of a challenge.
  if ((mnauth_challenge && !relay) || (fMasternode && !mnauth_challenge))
    throw SerializationError("version msg: optional fields must be given in order");
  BCDataStream out;
  out.write_int32(version);
  out.write_uint64(services);
  out.write_uint32(static_cast<uint32_t>(timestamp));
  out.write_uint32(0);
  out.write_uint64(recv_services);
  p2p::write_fixed(out, recv_ip, 16, "recv_ip");
  p2p::write_port(out, recv_port);
  out.write_uint64(trans_services);
  p2p::write_fixed(out, trans_ip, 16, "trans_ip");
  p2p::write_port(out, trans_port);
  out.write_uint64(nonce);
  out.write_string(user_agent);  // an empty one is the single byte 0
  out.write_int32(start_height);
  if (relay) out.write_uint8(*relay);
  if (mnauth_challenge) p2p::write_fixed(out, *mnauth_challenge, 32, "mnauth_challenge");
  if (fMasternode) out.write_uint8(*fMasternode);
  return out.buffer();
}

std::string ZunoVersionMsg::to_str() const {
  std::string s = std::string(CLS) + "(version=" + std::to_string(version) + ", services=" + std::to_string(services) +
                  ", timestamp=" + std::to_string(timestamp) + ", recv_services=" + std::to_string(recv_services) +
                  ", recv_ip=" + ip_field_text(recv_ip) + ", recv_port=" + std::to_string(recv_port) +
                  ", trans_services=" + std::to_string(trans_services) + ", trans_ip=" + ip_field_text(trans_ip) +
                  ", trans_port=" + std::to_string(trans_port) + ", nonce=" + std::to_string(nonce) +
                  ", user_agent=" + quoted(user_agent) + ", start_height=" + std::to_string(start_height);
  s += opt_text("relay", relay);
  if (mnauth_challenge) s += ", mnauth_challenge=" + bh2u(*mnauth_challenge);
  s += opt_text("fMasternode", fMasternode);
  return s + ")";
}

// ---------------------------------------------------------------- senddsq, ping, pong

ZunoSendDsqMsg ZunoSendDsqMsg::read(BCDataStream &vds, bool to_end) {
  ZunoSendDsqMsg m;
  m.fSendDSQueue = vds.read_uint8();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

// The one-byte payload is built directly from the flag, with no stream.
Bytes ZunoSendDsqMsg::serialize() const { return {fSendDSQueue}; }

std::string ZunoSendDsqMsg::to_str() const {
  return std::string(CLS) + "(fSendDSQueue=" + std::to_string(fSendDSQueue) + ")";
}

ZunoPingMsg ZunoPingMsg::read(BCDataStream &vds, bool to_end) {
  ZunoPingMsg m;
  m.nonce = vds.read_uint64();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoPingMsg::serialize() const {
  BCDataStream out;
  out.write_uint64(nonce);
  return out.buffer();
}

std::string ZunoPingMsg::to_str() const { return std::string(CLS) + "(nonce=" + std::to_string(nonce) + ")"; }

ZunoPongMsg ZunoPongMsg::read(BCDataStream &vds, bool to_end) {
  ZunoPongMsg m;
  // Same 8-byte nonce layout as ping.
  m.nonce = vds.read_uint64();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoPongMsg::serialize() const {
  BCDataStream out;
  out.write_uint64(nonce);
  return out.buffer();
}

std::string ZunoPongMsg::to_str() const { return std::string(CLS) + "(nonce=" + std::to_string(nonce) + ")"; }

// ---------------------------------------------------------------- addr

ZunoNetIPAddr ZunoNetIPAddr::read(BCDataStream &vds) {
  ZunoNetIPAddr a;
  // 4 + 8 + 16 + 2 = 30 bytes, matching SIZE, which read_list_size uses as the per-entry size.
  a.time = vds.read_uint32();
  a.services = vds.read_uint64();
  a.ip = p2p::read_fixed(vds, 16);
  a.port = p2p::read_port(vds);
  return a;
}

void ZunoNetIPAddr::write(BCDataStream &out) const {
  out.write_uint32(time);
  out.write_uint64(services);
  p2p::write_fixed(out, ip, 16, "ip");
  p2p::write_port(out, port);
}

std::string ZunoNetIPAddr::peer_str() const { return ip_field_text(ip) + ":" + std::to_string(port); }

std::string ZunoNetIPAddr::to_str() const {
  return "ZunoNetIPAddr(time=" + std::to_string(time) + ", services=" + std::to_string(services) +
         ", ip=" + ip_field_text(ip) + ", port=" + std::to_string(port) + ")";
}

ZunoAddrMsg ZunoAddrMsg::read(BCDataStream &vds, bool to_end) {
  ZunoAddrMsg m;
  // At most MAX_ADDRESSES (1000) entries of 30 bytes each; serialize enforces the same limit with
  // the same message.
  size_t n = p2p::read_list_size(vds, ZunoNetIPAddr::SIZE, MAX_ADDRESSES, "addr msg: too many addresses");
  m.addresses.reserve(n);
  for (size_t i = 0; i < n; ++i) m.addresses.push_back(ZunoNetIPAddr::read(vds));
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoAddrMsg::serialize() const {
  if (addresses.size() > MAX_ADDRESSES) throw ZunoMsgError("addr msg: too many addresses");
  BCDataStream out;
  out.write_compact_size_u(addresses.size());
  for (const auto &a : addresses) a.write(out);
  return out.buffer();
}

std::string ZunoAddrMsg::to_str() const {
  return std::string(CLS) + "(addresses=" +
         p2p::list_text(addresses, [](const ZunoNetIPAddr &a) { return a.to_str(); }) + ")";
}

// ---------------------------------------------------------------- inv, getdata

ZunoInventory ZunoInventory::read(BCDataStream &vds) {
  ZunoInventory i;
  // The type is kept as the raw uint32 even when it is not a known ZunoType; only to_str turns it
  // into text.
  i.type = vds.read_uint32();
  i.hash = p2p::read_hash(vds);
  return i;
}

void ZunoInventory::write(BCDataStream &out) const {
  out.write_uint32(type);
  p2p::write_fixed(out, hash, 32, "inventory hash");
}

std::string ZunoInventory::to_str() const {
  return "ZunoInventory(type=" + enum_text<ZunoType>(type) + ", hash=" + disp(hash) + ")";
}

ZunoInvMsg ZunoInvMsg::read(BCDataStream &vds, bool to_end) {
  ZunoInvMsg m;
  m.inventory = read_inventory(vds, "inv");
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

// inv and getdata differ only in the command text passed to the shared helpers.
Bytes ZunoInvMsg::serialize() const { return write_inventory(inventory, "inv"); }
std::string ZunoInvMsg::to_str() const { return inventory_text(CLS, inventory); }

ZunoGetDataMsg ZunoGetDataMsg::read(BCDataStream &vds, bool to_end) {
  ZunoGetDataMsg m;
  m.inventory = read_inventory(vds, "getdata");
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoGetDataMsg::serialize() const { return write_inventory(inventory, "getdata"); }
std::string ZunoGetDataMsg::to_str() const { return inventory_text(CLS, inventory); }

// ---------------------------------------------------------------- filters

ZunoFliterLoadMsg ZunoFliterLoadMsg::read(BCDataStream &vds, bool to_end) {
  ZunoFliterLoadMsg m;
  // The filter length is checked against 36000 bytes before read_bytes, so the limit applies
  // before the bytes are read.
  uint64_t len = vds.read_compact_size();
  if (len > FILTERLOAD_MAX_FILTER_BYTES) throw ZunoMsgError("filterload msg: too long filter filed");
  m.filter = vds.read_bytes(static_cast<size_t>(len));
  // nHashFuncs can only be checked after it is read; values above 50 are refused.
  m.nHashFuncs = vds.read_uint32();
  if (m.nHashFuncs > FILTERLOAD_MAX_HASH_FUNCS) throw ZunoMsgError("filterload msg: too high value of nHashFuncs");
  m.nTweak = vds.read_uint32();
  m.nFlags = vds.read_uint8();
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoFliterLoadMsg::serialize() const {
  // Both limits from read are checked again here before writing, so anything serialize emits
  // passes read's checks.
  if (filter.size() > FILTERLOAD_MAX_FILTER_BYTES) throw ZunoMsgError("filterload msg: too long filter filed");
  if (nHashFuncs > FILTERLOAD_MAX_HASH_FUNCS) throw ZunoMsgError("filterload msg: too high value of nHashFuncs");
  BCDataStream out;
  p2p::write_varbytes(out, filter);
  out.write_uint32(nHashFuncs);
  out.write_uint32(nTweak);
  out.write_uint8(nFlags);
  return out.buffer();
}

std::string ZunoFliterLoadMsg::to_str() const {
  return std::string(CLS) + "(filter=" + bh2u(filter) + ", nHashFuncs=" + std::to_string(nHashFuncs) +
         ", nTweak=" + std::to_string(nTweak) + ", nFlags=" + std::to_string(nFlags) + ")";
}

ZunoFilterAddMsg ZunoFilterAddMsg::read(BCDataStream &vds, bool to_end) {
  ZunoFilterAddMsg m;
  // The element length is capped at 520 bytes before the bytes are read; serialize applies the
  // same cap.
  uint64_t len = vds.read_compact_size();
  if (len > FILTERADD_MAX_ELEMENT_BYTES) throw ZunoMsgError("filteradd msg: too long element field");
  m.element = vds.read_bytes(static_cast<size_t>(len));
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoFilterAddMsg::serialize() const {
  if (element.size() > FILTERADD_MAX_ELEMENT_BYTES) throw ZunoMsgError("filteradd msg: too long element field");
  BCDataStream out;
  p2p::write_varbytes(out, element);
  return out.buffer();
}

std::string ZunoFilterAddMsg::to_str() const { return std::string(CLS) + "(element=" + bh2u(element) + ")"; }

}  // namespace halvoren
