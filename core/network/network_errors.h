// Failures of the network layer. what() is the text a user may read; texts a server
// sent are never put in what() unsanitised.
#pragma once

#include <string>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"

namespace halvoren {

class NetworkException : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// Ends a server session without counting as a fault of ours; logged at log_level().
class GracefulDisconnect : public NetworkException {
 public:
  explicit GracefulDisconnect(const std::string &message, LogLevel level = LogLevel::Info)
      : NetworkException(message), log_level_(level) {}
  LogLevel log_level() const { return log_level_; }

 private:
  LogLevel log_level_;
};

// what(): "Network request timed out." (translated).
class RequestTimedOut : public GracefulDisconnect {
 public:
  explicit RequestTimedOut(LogLevel level = LogLevel::Info);
};

// A reply that does not fit the request.
class RequestCorrupted : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

class ConnectError : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

// The server answered a request with an error. The server's text is untrusted: what()
// and get_message_for_gui() only say "The server returned an error."; debug_text()
// adds the original for logs.
class UntrustedServerReturnedError : public NetworkException {
 public:
  explicit UntrustedServerReturnedError(json::Value original);
  const json::Value &original() const { return original_; }
  std::string get_message_for_gui() const { return what(); }
  // "The server returned an error: " + the original as one-line JSON + " [DO NOT TRUST THIS MESSAGE]".
  std::string debug_text() const;

 private:
  json::Value original_;
};

// No server session was available for a request that may fail.
class BestEffortRequestFailed : public NetworkException {
 public:
  BestEffortRequestFailed() : NetworkException("no interface to do request on... gave up.") {}
  using NetworkException::NetworkException;
};

class ErrorParsingSSLCert : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

class ErrorGettingSSLCertFromServer : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

class ErrorSSLCertFingerprintMismatch : public NetworkException {
 public:
  ErrorSSLCertFingerprintMismatch()
      : NetworkException("Refusing to connect to server due to cert fingerprint mismatch") {}
  using NetworkException::NetworkException;
};

// Options that cannot be used together; a configuration fault, not a network one.
class InvalidOptionCombination : public HalvorenError {
 public:
  InvalidOptionCombination() : HalvorenError("cannot use --serverfingerprint with CA signed servers") {}
  using HalvorenError::HalvorenError;
};

// A transaction broadcast failed. get_message_for_gui() is the full text for a dialog.
class TxBroadcastError : public NetworkException {
 public:
  using NetworkException::NetworkException;
  virtual std::string get_message_for_gui() const { return what(); }
};

// The server acknowledged the broadcast with another transaction ID.
class TxBroadcastHashMismatch : public TxBroadcastError {
 public:
  TxBroadcastHashMismatch() : TxBroadcastError("Server returned unexpected transaction ID.") {}
  using TxBroadcastError::TxBroadcastError;
  std::string get_message_for_gui() const override;
};

// The server refused the transaction. Built from the sanitised reply only
// (sanitize_tx_broadcast_response), which is also what().
class TxBroadcastServerReturnedError : public TxBroadcastError {
 public:
  explicit TxBroadcastServerReturnedError(const std::string &sanitized) : TxBroadcastError(sanitized) {}
  const char *sanitized_message() const { return what(); }
  std::string get_message_for_gui() const override;
};

class TxBroadcastUnknownError : public TxBroadcastError {
 public:
  TxBroadcastUnknownError();
  std::string get_message_for_gui() const override;
};

}  // namespace halvoren
