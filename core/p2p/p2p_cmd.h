// A decoded peer message: the lower-cased command and its record. The records of the
// commands the wallet acts on are decoded; any other command keeps its raw payload, and
// an empty payload carries nothing.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_locks.h"
#include "core/p2p/p2p_messages_base.h"
#include "core/p2p/p2p_mixing.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/p2p/p2p_sporks.h"

namespace halvoren {

using ZunoPayload =
    std::variant<std::monostate, Bytes, ZunoVersionMsg, ZunoPingMsg, ZunoPongMsg, ZunoAddrMsg, ZunoInvMsg,
                 ZunoSporkMsg, ZunoISLockMsg, ZunoMNListDiffMsg, ZunoQFCommitMsg, ZunoSendDsqMsg, ZunoDsaMsg,
                 ZunoDscMsg, ZunoDsfMsg, ZunoDsiMsg, ZunoDsqMsg, ZunoDssMsg, ZunoDssuMsg>;

struct ZunoCmd {
  std::string cmd;  // lower-cased
  ZunoPayload payload;

  // Decodes the whole payload; any failure (SerializationError, ZunoMsgError) aborts
  // the whole message.
  ZunoCmd(std::string_view cmd, const Bytes &payload);
  ZunoCmd(std::string_view cmd, const uint8_t *payload, size_t size);

  // The record when the payload holds a T, else nullptr.
  template <class T>
  const T *get() const { return std::get_if<T>(&payload); }
  // The command and the payload's log text.
  std::string to_str() const;
};

}  // namespace halvoren
