// The client side of the daemon's JSON-RPC transport, and the lock file through
// which a running daemon says where it listens.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/foundations/json.h"

namespace halvoren {

class SimpleConfig;

class DaemonNotRunning : public std::runtime_error {
 public:
  DaemonNotRunning() : std::runtime_error("Daemon not running") {}
};

struct LockFileInfo {
  std::string host;
  uint16_t port = 0;
  std::optional<double> created;  // seconds since the epoch
};

// "daemon" in the chain's data directory.
std::filesystem::path get_lockfile(const SimpleConfig &config);

// Reads the one line "(('host', port), time)"; nothing when it is not exactly that form.
std::optional<LockFileInfo> parse_lockfile(std::string_view text);
std::string format_lockfile(const LockFileInfo &info);

// (user, password) from rpcuser / rpcpassword; when either is missing or empty, "user"
// and a fresh random password are stored and saved first.
std::pair<std::string, std::string> get_rpc_credentials(SimpleConfig &config);

// Sends one JSON-RPC 2.0 call to the daemon named by the lock file and returns its
// result (or the "Error: ..." text). Throws DaemonNotRunning when no daemon answers.
json::Value daemon_request(SimpleConfig &config, const std::string &method, const json::Array &params,
                           double timeout_seconds);

}  // namespace halvoren
