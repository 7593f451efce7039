/*
 * Builds the user-facing texts of the network errors. Constructors set translated what() texts,
 * and each broadcast error's dialog message joins a headline, advice to try another server, a
 * blank line and the error text, one per line.
 */
#include "core/network/network_errors.h"

#include <initializer_list>
#include <utility>

#include "core/foundations/i18n.h"

namespace halvoren {

namespace {

std::string advice() { return tr("Consider trying to connect to a different server, or updating Zuno Halvoren."); }

// Puts a newline between lines but not after the last, so {"a", "", "b"} gives "a\n\nb"; an empty
// entry becomes a blank line in the dialog.
std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  bool first = true;
  for (const std::string &line : lines) {
    if (!first) out += "\n";
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

RequestTimedOut::RequestTimedOut(LogLevel level) : GracefulDisconnect(tr("Network request timed out."), level) {}

UntrustedServerReturnedError::UntrustedServerReturnedError(json::Value original)
    : NetworkException(tr("The server returned an error.")), original_(std::move(original)) {}

std::string UntrustedServerReturnedError::debug_text() const {
  return "The server returned an error: " + json::dump(original_, {.compact = true}) + " [DO NOT TRUST THIS MESSAGE]";
}

std::string TxBroadcastHashMismatch::get_message_for_gui() const {
  return join_lines({tr("The server returned an unexpected transaction ID when broadcasting the transaction."),
                     advice(), "", what()});
}

std::string TxBroadcastServerReturnedError::get_message_for_gui() const {
  return join_lines(
      {tr("The server returned an error when broadcasting the transaction."), advice(), "", sanitized_message()});
}

TxBroadcastUnknownError::TxBroadcastUnknownError()
    : TxBroadcastError(tr("Unknown error when broadcasting the transaction.")) {}

std::string TxBroadcastUnknownError::get_message_for_gui() const {
  // Ends with the advice alone, because what() would only repeat the headline the constructor set.
  return join_lines({tr("Unknown error when broadcasting the transaction."), advice()});
}

}  // namespace halvoren
