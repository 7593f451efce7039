/*
 * Builds the peer network's chain values: default_zuno_net_params picks them by chain, and
 * zuno_net_params lays the settings' replacements over that result.
 */
#include "core/p2p/zuno_net_params.h"

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/network/network_config.h"

namespace halvoren {

namespace {

const std::vector<std::string> kDohEndpoints = {"https://cloudflare-dns.com/dns-query", "https://dns.google/resolve"};

// A list of non-empty texts from a setting; none when the setting is not such a list.
std::optional<std::vector<std::string>> text_list(const NetworkConfig &config, std::string_view key) {
  const json::Value v = config.get(key);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value &item : v.as_array()) {
    // One non-text or empty item rejects the whole list, so the built-in list stays; an empty
    // array passes and gives an empty list.
    if (!item.is_string() || item.as_string().empty()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

Bytes regtest_spork_secret() { return sha256(std::string_view("Zuno Halvoren regtest spork key")); }

ZunoNetParams default_zuno_net_params(const NetworkParams &net) {
  ZunoNetParams p;
  p.doh_endpoints = kDohEndpoints;
  // Regtest is tested before the testnet flag, so it keeps its own spork key and gets no DNS
  // seeds.
  if (net.name == "regtest") {
    p.default_port = 19999;
    p.start = TESTNET_START_STR;
    // The address comes from the compressed public key of the regtest secret, encoded for `net`.
    p.spork_address = public_key_to_p2pkh(ECPrivkey(regtest_spork_secret()).get_public_key_bytes(true), &net);
  } else if (net.TESTNET) {
    p.default_port = 19999;
    p.start = TESTNET_START_STR;
    p.spork_address = "yZELr2LAMsYnDMKShFG5STiCNXHSkZfpC1";
    p.dns_seeds = {"testnet-seed.zuno.org", "testnet-seed2.zuno.org"};
  } else {
    p.default_port = 9999;
    p.start = MAINNET_START_STR;
    p.spork_address = "XcRQVdfPvaC2uqh1Ak7PisqE6B9GZTZfkr";
    p.dns_seeds = {"dnsseed.zuno.org", "seed1.zuno.org", "seed2.zuno.org"};
  }
  return p;
}

ZunoNetParams zuno_net_params(const NetworkParams &net, const NetworkConfig &config) {
  ZunoNetParams p = default_zuno_net_params(net);
  // An empty text keeps the built-in address.
  if (std::optional<std::string> address = config_text(config, "zuno_spork_address"); address && !address->empty())
    p.spork_address = *address;
  // A setting of [] yields an empty list and so clears the seeds.
  if (std::optional<std::vector<std::string>> seeds = text_list(config, "zuno_dns_seeds")) p.dns_seeds = *seeds;
  if (std::optional<std::vector<std::string>> doh = text_list(config, "zuno_doh_endpoints")) p.doh_endpoints = *doh;
  return p;
}

}  // namespace halvoren
