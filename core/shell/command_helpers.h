// Small helpers shared by the command groups: reading arguments, the one quoted
// representation of values in messages, and the refusals every group needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/json.h"
#include "core/shell/command.h"

namespace halvoren {

class Abstract_Wallet;
class Commands;

// How a value is shown inside an error message: text in the quoted form ('abc'),
// "None" for an absent value, anything else as JSON.
std::string repr(const json::Value *value);
inline std::string repr(const json::Value &value) { return repr(&value); }

// A parameter or option that must be text: the text the user typed (numbers read from
// the command line get their original spelling back); empty when absent.
std::string text_arg(const CommandArgs &args, std::string_view name);

// A parameter that must be hex text ("pubkey"): CommandError "<name> must be a hex
// string instead of <repr>" otherwise.
std::string hex_text_arg(const CommandArgs &args, std::string_view name);
// A parameter that must be string-like (text or a number, never a list or a map):
// CommandError "<name> must be a string-like object instead of <repr>" otherwise.
std::string message_text_arg(const CommandArgs &args, std::string_view name);

// A flag option: true when given and true.
bool flag_arg(const CommandArgs &args, std::string_view name);
// The "fee" option as mivs (ZUNO text or number); none when absent. CommandError
// "Invalid fee: <value>" otherwise.
std::optional<int64_t> fee_arg(const CommandArgs &args);

// A whole-number option, nothing when absent; CommandError naming the option otherwise.
std::optional<int64_t> int_arg(const CommandArgs &args, std::string_view name);

// The wallet the call runs on; the call checks guarantee one for commands that need it.
Abstract_Wallet &wallet_arg(CommandArgs &args);

// The password given to a command that needs one (nothing when the wallet has none).
std::optional<std::string> password_arg(const CommandArgs &args);

// Raised by commands that need the network when there is none.
[[noreturn]] void refuse_offline();

// CommandError unless `txid` is 64 hex digits: "'<txid>' is not a txid".
void check_txid(const std::string &txid);

}  // namespace halvoren
