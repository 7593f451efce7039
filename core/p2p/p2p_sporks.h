// The "spork" message: a network-wide switch value signed by the spork key, and the
// two hashes its signature may cover.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_stream.h"

namespace halvoren {

struct ZunoSporkMsg {
  static constexpr std::string_view CLS = "ZunoSporkMsg";
  static constexpr size_t SIG_SIZE = 65;  // compact recoverable secp256k1 signature
  int32_t nSporkID = 0;                   // SporkID when has_value<SporkID>
  int64_t nValue = 0;
  int64_t nTimeSigned = 0;
  Bytes vchSig = Bytes(SIG_SIZE, 0);

  // A signature of another length: "spork msg: wrong vchSig length".
  static ZunoSporkMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoSporkMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoSporkMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  // The signed hash. New: sha256d of nSporkID (LE 32) ‖ nValue (LE 64) ‖ nTimeSigned
  // (LE 64). Old: the signed-message hash of the three decimal texts run together.
  Bytes msg_hash(bool new_sigs = true) const;
  bool operator==(const ZunoSporkMsg &) const = default;
};

}  // namespace halvoren
