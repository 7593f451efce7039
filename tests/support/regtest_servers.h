// The local test network program (`halvoren-zuno-regtest`) started in the background for
// a test, its chain in memory, driven through its control port.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundations/json.h"
#include "core/network/server_addr.h"
#include "core/network/server_list.h"
#include "support/background_program.h"

namespace halvoren::testing {

class RegtestServers {
 public:
  // `servers` index servers over a chain of `blocks` blocks; with `spread`, server i on
  // 127.0.0.(i+1). The state file goes into `dir`. Throws when the network does not start.
  // `extra_args` go to the program as they are (simulated peers, for instance).
  RegtestServers(const std::filesystem::path &dir, int servers, int blocks, bool spread,
                 const std::vector<std::string> &extra_args = {});

  json::Value control(const std::string &method, const json::Array &params = {}) const;
  // Server i's TLS address.
  ServerAddr server(int i) const;
  int count() const;
  // Every server under its host, as a shipped server list would give it.
  ServerMap server_map() const;
  const std::filesystem::path &state_file() const { return state_file_; }

 private:
  std::filesystem::path state_file_;
  std::unique_ptr<BackgroundProgram> program_;
  json::Value state_;
};

}  // namespace halvoren::testing
