// A client of the control interface: what the command line (and scripts through it)
// use to drive a running network. Blocking; one request at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/foundations/json.h"

namespace halvoren::regtest {

// Writes the network's state (ports, control token) owner-only and atomically.
void write_state_file(const std::filesystem::path &file, const json::Value &state);

class ControlClient {
 public:
  ControlClient(std::string host, uint16_t port, std::string token);
  // The port and token of the state file a running network wrote. Throws HalvorenError
  // when there is none ("is the network running?").
  static ControlClient from_state_file(const std::filesystem::path &file);

  // Connects, authenticates, calls, disconnects. Returns the result; throws RpcError
  // for an error reply and HalvorenError when the network cannot be reached.
  json::Value call(const std::string &method, const json::Array &params = {}) const;

 private:
  std::string host_;
  uint16_t port_;
  std::string token_;
};

}  // namespace halvoren::regtest
