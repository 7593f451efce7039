/*
 * Starts the local test network program in the background with an in-memory chain and a state file
 * in the given folder. It waits until the program prints its ready line, then reads the state file
 * for each server's host and TLS port. control sends each call through a client built from that
 * state file, and server_map regroups the servers by host.
 */
#include "support/regtest_servers.h"

#include <chrono>
#include <stdexcept>

#include "regtest/control_client.h"
#include "support/test_files.h"

namespace halvoren::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RegtestServers::RegtestServers(const fs::path &dir, int servers, int blocks, bool spread,
                               const std::vector<std::string> &extra_args)
    : state_file_(dir / "regtest-state.json") {
  // Port 0 leaves the program to pick its own ports; they are learned from the state file.
  std::vector<std::string> args{"--memory", "--state-file", state_file_.string(), "--port", "0",
                                "--servers", std::to_string(servers), "--blocks", std::to_string(blocks)};
  if (spread) args.push_back("--spread-hosts");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  program_ = std::make_unique<BackgroundProgram>(fs::path(HALVOREN_BINARY_DIR) / "halvoren-zuno-regtest", args);
  if (!program_->wait_for_output("Ctrl-C stops the network.", 60s))
    throw std::runtime_error("the test network did not start: " + program_->err());
  // Read only after the ready line, by which point the program has written the file.
  state_ = json::parse(slurp(state_file_));
}

json::Value RegtestServers::control(const std::string &method, const json::Array &params) const {
  return regtest::ControlClient::from_state_file(state_file_).call(method, params);
}

ServerAddr RegtestServers::server(int i) const {
  const json::Value &s = state_.at("servers").at(static_cast<size_t>(i));
  return ServerAddr(s.at("host").as_string(), static_cast<int>(s.at("ssl_port").as_int()), "s");
}

int RegtestServers::count() const { return static_cast<int>(state_.at("servers").as_array().size()); }

ServerMap RegtestServers::server_map() const {
  ServerMap out;
  // Keyed by host, so servers that share a host share one entry.
  for (int i = 0; i < count(); ++i) out[server(i).host()].set_port("s", std::to_string(server(i).port()));
  return out;
}

}  // namespace halvoren::testing
