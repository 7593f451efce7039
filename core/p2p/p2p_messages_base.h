// The Bitcoin-style base messages: version, senddsq, ping/pong, addr, inv/getdata and
// the BIP37 filter messages.
//
// Every record: `read(stream, to_end)` reads it at the cursor (with `to_end` the stream
// must end right after it: "{cls}: extra junk at the end"), `from_hex(text)` reads a
// whole record from hex, `serialize()` gives the payload bytes, `to_str()` the one-line
// log text. Short input fails with SerializationError, a broken limit with ZunoMsgError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/p2p_stream.h"

namespace halvoren {

inline constexpr size_t MAX_USER_AGENT_SIZE = 256;
inline constexpr size_t MAX_ADDRESSES = 1000;
inline constexpr size_t MAX_INV_ENTRIES = 50000;
inline constexpr uint32_t FILTERLOAD_MAX_HASH_FUNCS = 50;
inline constexpr size_t FILTERLOAD_MAX_FILTER_BYTES = 36000;
inline constexpr size_t FILTERADD_MAX_ELEMENT_BYTES = 520;

// 16-byte address field to text: dotted IPv4 when IPv4-mapped, else IPv6.
std::string ip_field_text(const Bytes &ip16);

struct ZunoVersionMsg {
  static constexpr std::string_view CLS = "ZunoVersionMsg";
  int32_t version = 0;
  uint64_t services = 0;
  int64_t timestamp = 0;  // sent as 4 bytes of seconds and 4 zero bytes
  uint64_t recv_services = 0;
  Bytes recv_ip = Bytes(16, 0);
  uint16_t recv_port = 0;
  uint64_t trans_services = 0;
  Bytes trans_ip = Bytes(16, 0);
  uint16_t trans_port = 0;
  uint64_t nonce = 0;
  std::string user_agent;  // UTF-8 bytes as sent
  int32_t start_height = 0;
  // Trailing optional fields: each is read when bytes remain and written when present;
  // a later one needs the earlier ones.
  std::optional<uint8_t> relay;
  std::optional<Bytes> mnauth_challenge;  // 32 bytes
  std::optional<uint8_t> fMasternode;

  static ZunoVersionMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoVersionMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoVersionMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoVersionMsg &) const = default;
};

// Asks the peer to relay mixing queue announcements. Bytes after the flag are ignored.
struct ZunoSendDsqMsg {
  static constexpr std::string_view CLS = "ZunoSendDsqMsg";
  uint8_t fSendDSQueue = 0;

  static ZunoSendDsqMsg read(BCDataStream &vds, bool to_end = false);
  static ZunoSendDsqMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoSendDsqMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoSendDsqMsg &) const = default;
};

struct ZunoPingMsg {
  static constexpr std::string_view CLS = "ZunoPingMsg";
  uint64_t nonce = 0;

  static ZunoPingMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoPingMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoPingMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoPingMsg &) const = default;
};

struct ZunoPongMsg {
  static constexpr std::string_view CLS = "ZunoPongMsg";
  uint64_t nonce = 0;

  static ZunoPongMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoPongMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoPongMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoPongMsg &) const = default;
};

// One entry of "addr": 30 bytes.
struct ZunoNetIPAddr {
  static constexpr size_t SIZE = 30;
  uint32_t time = 0;
  uint64_t services = 0;
  Bytes ip = Bytes(16, 0);
  uint16_t port = 0;

  static ZunoNetIPAddr read(BCDataStream &vds);
  void write(BCDataStream &out) const;
  // The address text, ":" and the port, as the peer list keeps it.
  std::string peer_str() const;
  std::string to_str() const;
  bool operator==(const ZunoNetIPAddr &) const = default;
};

struct ZunoAddrMsg {
  static constexpr std::string_view CLS = "ZunoAddrMsg";
  std::vector<ZunoNetIPAddr> addresses;

  static ZunoAddrMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoAddrMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoAddrMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoAddrMsg &) const = default;
};

// One inventory item: 36 bytes.
struct ZunoInventory {
  static constexpr size_t SIZE = 36;
  uint32_t type = 0;  // ZunoType when has_value<ZunoType>
  Bytes hash = Bytes(32, 0);

  static ZunoInventory read(BCDataStream &vds);
  void write(BCDataStream &out) const;
  std::string to_str() const;
  bool operator==(const ZunoInventory &) const = default;
};

struct ZunoInvMsg {
  static constexpr std::string_view CLS = "ZunoInvMsg";
  std::vector<ZunoInventory> inventory;

  // More than MAX_INV_ENTRIES: "inv msg: too long inventory" (" to send" when writing).
  static ZunoInvMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoInvMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoInvMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoInvMsg &) const = default;
};

struct ZunoGetDataMsg {
  static constexpr std::string_view CLS = "ZunoGetDataMsg";
  std::vector<ZunoInventory> inventory;

  // More than MAX_INV_ENTRIES: "getdata msg: too long inventory" (" to send" when writing).
  static ZunoGetDataMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoGetDataMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoGetDataMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoGetDataMsg &) const = default;
};

// BIP37 filters. The wallet neither sends nor expects them; kept for completeness.
struct ZunoFliterLoadMsg {
  static constexpr std::string_view CLS = "ZunoFliterLoadMsg";
  Bytes filter;
  uint32_t nHashFuncs = 0;
  uint32_t nTweak = 0;
  uint8_t nFlags = 0;

  static ZunoFliterLoadMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoFliterLoadMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoFliterLoadMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoFliterLoadMsg &) const = default;
};

struct ZunoFilterAddMsg {
  static constexpr std::string_view CLS = "ZunoFilterAddMsg";
  Bytes element;

  static ZunoFilterAddMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoFilterAddMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoFilterAddMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoFilterAddMsg &) const = default;
};

}  // namespace halvoren
