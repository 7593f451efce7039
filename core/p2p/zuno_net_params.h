// What the peer network needs to know of each chain: the default port, the start string
// of its frames, the address whose key signs sporks, the DNS seeds and the
// DNS-over-HTTPS services that resolve them. Settings may replace the last three:
// "zuno_spork_address" (text), "zuno_dns_seeds" and "zuno_doh_endpoints" (lists).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundations/chain_params.h"
#include "core/p2p/p2p_frame.h"

namespace halvoren {

class NetworkConfig;

struct ZunoNetParams {
  uint16_t default_port = 19999;
  StartString start = TESTNET_START_STR;
  std::string spork_address;
  std::vector<std::string> dns_seeds;
  // JSON DNS-over-HTTPS services, tried in order.
  std::vector<std::string> doh_endpoints;
};

// The built-in values of `net` (mainnet, testnet; regtest has the testnet's port and
// start string, its own spork key and no seeds).
ZunoNetParams default_zuno_net_params(const NetworkParams &net);
// The built-in values with the settings' replacements.
ZunoNetParams zuno_net_params(const NetworkParams &net, const NetworkConfig &config);

// The local test network's spork key: sha256 of "Zuno Halvoren regtest spork key". Its
// secret is public on purpose: the key signs nothing outside a private test chain.
Bytes regtest_spork_secret();

}  // namespace halvoren
