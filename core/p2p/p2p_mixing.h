// Fuzo mixing messages between the wallet and a masternode (dsa, dsi, dss, dsf, dsc,
// dssu, dsq) and the relayed mixing transaction (dstx). Record conventions as in
// p2p_messages_base.h; enumerations and texts in p2p_enums.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_stream.h"
#include "core/transactions/transaction.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

// Most inputs, and most outputs, of one participant's entry.
inline constexpr size_t FUZO_ENTRY_MAX_SIZE = 9;
inline constexpr size_t DS_SIG_SIZE = 96;  // BLS signature of dsq and dstx

struct ZunoDsaMsg {
  static constexpr std::string_view CLS = "ZunoDsaMsg";
  int32_t nDenom = 0;
  std::string txCollateral;  // hex of the whole transaction

  static ZunoDsaMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDsaMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDsaMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoDsaMsg &) const = default;
};

struct ZunoDsiMsg {
  static constexpr std::string_view CLS = "ZunoDsiMsg";
  std::vector<CTxIn> vecTxDSIn;  // at most FUZO_ENTRY_MAX_SIZE: "dsi msg: too many inputs"
  std::string txCollateral;      // hex of the whole transaction
  std::vector<CTxOut> vecTxDSOut;  // at most FUZO_ENTRY_MAX_SIZE: "dsi msg: too many outputs"

  static ZunoDsiMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDsiMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDsiMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoDsiMsg &) const = default;
};

struct ZunoDssMsg {
  static constexpr std::string_view CLS = "ZunoDssMsg";
  std::vector<CTxIn> inputs;  // at most FUZO_ENTRY_MAX_SIZE: "dss msg: too many inputs"

  static ZunoDssMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDssMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDssMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoDssMsg &) const = default;
};

struct ZunoDsfMsg {
  static constexpr std::string_view CLS = "ZunoDsfMsg";
  int32_t sessionID = 0;
  Transaction txFinal;

  static ZunoDsfMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDsfMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDsfMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
};

struct ZunoDscMsg {
  static constexpr std::string_view CLS = "ZunoDscMsg";
  int32_t sessionID = 0;
  int32_t messageID = 0;  // DSMessageIDs

  static ZunoDscMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDscMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDscMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoDscMsg &) const = default;
};

struct ZunoDssuMsg {
  static constexpr std::string_view CLS = "ZunoDssuMsg";
  int32_t sessionID = 0;
  int32_t state = 0;         // DSPoolState
  int32_t entriesCount = 0;
  int32_t statusUpdate = 0;  // DSPoolStatusUpdate
  int32_t messageID = 0;     // DSMessageIDs

  static ZunoDssuMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDssuMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDssuMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoDssuMsg &) const = default;
};

struct ZunoDsqMsg {
  static constexpr std::string_view CLS = "ZunoDsqMsg";
  int32_t nDenom = 0;
  TxOutPoint masternodeOutPoint{Bytes(32, 0), 0};
  int64_t nTime = 0;
  uint8_t fReady = 0;
  Bytes vchSig = Bytes(DS_SIG_SIZE, 0);  // other lengths: "dsq msg: wrong vchSig length"

  static ZunoDsqMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDsqMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDsqMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  // sha256d of nDenom (LE 32) ‖ outpoint (36) ‖ nTime (LE 64) ‖ fReady (1).
  Bytes msg_hash() const;
  bool operator==(const ZunoDsqMsg &) const = default;
};

// Never decoded from a peer's command stream; the layout exists for the relayed
// mixing transaction and its signature.
struct ZunoDstxMsg {
  static constexpr std::string_view CLS = "ZunoDstxMsg";
  Transaction tx;
  TxOutPoint masternodeOutPoint{Bytes(32, 0), 0};
  Bytes vchSig = Bytes(DS_SIG_SIZE, 0);  // other lengths: "dstx msg: wrong vchSig length"
  int64_t sigTime = 0;

  static ZunoDstxMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoDstxMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoDstxMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  // sha256d of the serialized tx ‖ outpoint (36) ‖ sigTime (LE 64).
  Bytes msg_hash() const;
};

}  // namespace halvoren
