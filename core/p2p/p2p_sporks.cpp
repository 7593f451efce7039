/*
 * Encodes and decodes the spork message and computes the hash its signature covers. Reading
 * rejects a signature whose length prefix is not 65 before its bytes are read, and serialize
 * refuses the same, so a message never goes out with another length.
 */
#include "core/p2p/p2p_sporks.h"

#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"

namespace halvoren {

ZunoSporkMsg ZunoSporkMsg::read(BCDataStream &vds, bool to_end) {
  ZunoSporkMsg m;
  m.nSporkID = vds.read_int32();
  m.nValue = vds.read_int64();
  m.nTimeSigned = vds.read_int64();
  m.vchSig = p2p::read_sized_varbytes(vds, SIG_SIZE, "spork msg: wrong vchSig length");
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoSporkMsg::serialize() const {
  if (vchSig.size() != SIG_SIZE) throw ZunoMsgError("spork msg: wrong vchSig length");
  BCDataStream out;
  out.write_int32(nSporkID);
  out.write_int64(nValue);
  out.write_int64(nTimeSigned);
  p2p::write_varbytes(out, vchSig);
  return out.buffer();
}

std::string ZunoSporkMsg::to_str() const {
  return std::string(CLS) + "(nSporkID=" + enum_text<SporkID>(nSporkID) + ", nValue=" + std::to_string(nValue) +
         ", nTimeSigned=" + std::to_string(nTimeSigned) + ", vchSig=" + bh2u(vchSig) + ")";
}

// The new form hashes the binary little-endian fields with sha256d. The old form joins the decimal
// texts with no separator, e.g. id 10001, value 0, time 1 give "1000101", and takes message_hash
// of that.
Bytes ZunoSporkMsg::msg_hash(bool new_sigs) const {
  if (new_sigs) {
    BCDataStream pre;
    pre.write_int32(nSporkID);
    pre.write_int64(nValue);
    pre.write_int64(nTimeSigned);
    return sha256d(pre.buffer());
  }
  std::string text = std::to_string(nSporkID) + std::to_string(nValue) + std::to_string(nTimeSigned);
  return message_hash(to_bytes(text));
}

}  // namespace halvoren
