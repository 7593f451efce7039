/*
 * Turns a command name and its raw payload into a ZunoCmd. The name is lower-cased and looked up
 * in a fixed table of decoders, and the matching record's read parses the payload; an unknown
 * command keeps its bytes.
 */
#include "core/p2p/p2p_cmd.h"

#include <algorithm>
#include <cctype>

namespace halvoren {

namespace {

template <class T>
ZunoPayload decode(BCDataStream &s) {
  // true is the flag that the senddsq specialization below turns off.
  return T::read(s, true);
}

// senddsq is the one decoder that tolerates bytes after its last field.
template <>
ZunoPayload decode<ZunoSendDsqMsg>(BCDataStream &s) {
  return ZunoSendDsqMsg::read(s, false);
}

using Decoder = ZunoPayload (*)(BCDataStream &);

Decoder decoder_for(std::string_view cmd) {
  struct Entry {
    std::string_view cmd;
    Decoder fn;
  };
  static constexpr Entry table[] = {
      {"version", decode<ZunoVersionMsg>}, {"ping", decode<ZunoPingMsg>},
      {"pong", decode<ZunoPongMsg>},       {"addr", decode<ZunoAddrMsg>},
      {"inv", decode<ZunoInvMsg>},         {"spork", decode<ZunoSporkMsg>},
      {"islock", decode<ZunoISLockMsg>},   {"mnlistdiff", decode<ZunoMNListDiffMsg>},
      {"qfcommit", decode<ZunoQFCommitMsg>}, {"senddsq", decode<ZunoSendDsqMsg>},
      {"dsa", decode<ZunoDsaMsg>},         {"dsc", decode<ZunoDscMsg>},
      {"dsf", decode<ZunoDsfMsg>},         {"dsi", decode<ZunoDsiMsg>},
      {"dsq", decode<ZunoDsqMsg>},         {"dss", decode<ZunoDssMsg>},
      {"dssu", decode<ZunoDssuMsg>},
  };
  // A linear scan over seventeen entries; no match means no decoder.
  for (const Entry &e : table)
    if (e.cmd == cmd) return e.fn;
  return nullptr;
}

}  // namespace

ZunoCmd::ZunoCmd(std::string_view command, const Bytes &bytes) : ZunoCmd(command, bytes.data(), bytes.size()) {}

ZunoCmd::ZunoCmd(std::string_view command, const uint8_t *data, size_t size) : cmd(command) {
  // Lower-casing first lets "Version" and "version" find the same decoder.
  std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char c) { return std::tolower(c); });
  // An empty payload leaves the monostate, even for a known command, so it is never decoded.
  if (size == 0) return;
  Decoder fn = decoder_for(cmd);
  if (!fn) {
    payload = Bytes(data, data + size);
    return;
  }
  BCDataStream s = BCDataStream::view(data, size);
  // An exception from the record's read propagates out of the constructor, so no ZunoCmd exists
  // for a bad payload.
  payload = fn(s);
}

std::string ZunoCmd::to_str() const {
  return std::visit(
      [this](const auto &p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return cmd;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return cmd + ": " + std::to_string(p.size()) + " bytes";
        } else {
          return cmd + ": " + p.to_str();
        }
      },
      payload);
}

}  // namespace halvoren
