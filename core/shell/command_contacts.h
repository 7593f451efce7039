// The wallet's contacts and aliases as the commands use them: a destination text is an
// address, a contact, or an alias looked up in DNS (with the daemon's network only).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/json.h"
#include "core/network/dnssec_resolver.h"
#include "core/wallet/alias_resolver.h"

namespace halvoren {

class Abstract_Wallet;
class Commands;
class SimpleConfig;

// The DNS lookup settings: "dns_resolver" ("host", "host:port" or "[v6]:port"),
// "dnssec_trust_anchors" (root DS records, one text or a list), and the network's proxy.
DnsResolverSettings dns_settings(const SimpleConfig &config, Commands &c);

// Aliases looked up in DNS, validated with DNSSEC when the answer allows.
class DnsAliasResolver : public AliasResolver {
 public:
  explicit DnsAliasResolver(DnsResolverSettings settings) : settings_(std::move(settings)) {}
  std::optional<ResolvedAlias> resolve_alias(const std::string &alias) override;

 private:
  DnsResolverSettings settings_;
};

// The resolver the commands use: DNS while the network runs (the daemon), none offline.
std::shared_ptr<AliasResolver> alias_resolver(Commands &c);

// Contacts::resolve with the lookup of aliases off the event loop. CommandError when
// nothing matches.
boost::asio::awaitable<json::Object> resolve_contact(Commands &c, Abstract_Wallet &wallet, std::string key);

// The address a destination text stands for. An alias whose answer could not be
// validated is refused ("cannot verify alias: '<name>'") unless `nocheck`.
boost::asio::awaitable<std::string> resolve_destination(Commands &c, Abstract_Wallet &wallet, std::string key,
                                                        bool nocheck);

}  // namespace halvoren
