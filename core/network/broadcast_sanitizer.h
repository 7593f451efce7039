// Turns a server's reply to a refused broadcast into a text that is safe to show: only
// known phrases (or fixed explanations of them) ever come back, never the server's own
// words, so a malicious server cannot put instructions in front of the user.
#pragma once

#include <string>

#include "core/foundations/json.h"

namespace halvoren {

// The reply as text (a string as is, anything else as JSON, line breaks written as
// "\n"), then the first known phrase by group: relay policy (explained), script
// errors, validation, raw transaction, transaction check, then full-node reasons (the
// longest match, as some are prefixes of others). "Unknown error" when none matches.
std::string sanitize_tx_broadcast_response(const json::Value &server_message);

}  // namespace halvoren
