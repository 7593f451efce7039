// The step before a command runs: is there a wallet file, is a password needed, and
// the password (and, for `password`, the new one) from the option record or the user.
#pragma once

#include "core/foundations/json.h"

namespace halvoren {

class SimpleConfig;
struct Command;

// Ends the command line with a status; the message was printed already.
struct EntryExit {
  int code;
};

// Prints to standard output and throws EntryExit{1} when the command needs a wallet
// file that does not exist ("Error: Wallet file not found." and the hint), when a
// password is needed and none is given ("Error: Password required"), or when the two
// new passwords differ. Warns on standard error before private keys are shown. Puts
// "password" (and for `password` "new_password", absent to remove it) in the record.
// `server`: the command goes to a daemon, which opens the wallet itself.
// Secrets are never logged.
void password_step(const Command &cmd, SimpleConfig &config, json::Object &record, bool server);

// Whether the wallet file's document says its keys are encrypted ("use_encryption"),
// read without upgrading it; false for a document that cannot be read.
bool plain_document_uses_encryption(const std::string &text);

}  // namespace halvoren
