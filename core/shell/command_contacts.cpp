#include "core/shell/command_contacts.h"

#include "core/foundations/coroutine_frames.h"

#include <charconv>

#include "core/foundations/quoted.h"
#include "core/network/network.h"
#include "core/network/openalias.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"
#include "core/shell/simple_config.h"
#include "core/shell/worker_pool.h"
#include "core/wallet/contacts.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

// "host", "host:port" or "[v6]:port"; CommandError for anything else.
void read_resolver_address(const std::string &text, DnsResolverSettings &settings) {
  std::string host = text;
  std::string port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string::npos) throw CommandError("Invalid dns_resolver: " + halvoren::quoted(text));
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') throw CommandError("Invalid dns_resolver: " + halvoren::quoted(text));
      port = text.substr(close + 2);
    }
  } else if (const size_t colon = text.find(':'); colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) throw CommandError("Invalid dns_resolver: " + halvoren::quoted(text));
  settings.host = host;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      throw CommandError("Invalid dns_resolver: " + halvoren::quoted(text));
    settings.port = static_cast<uint16_t>(value);
  }
}

}  // namespace

DnsResolverSettings dns_settings(const SimpleConfig &config, Commands &c) {
  DnsResolverSettings settings;
  const json::Value resolver = config.get("dns_resolver");
  if (resolver.is_string() && !resolver.as_string().empty()) read_resolver_address(resolver.as_string(), settings);
  const json::Value anchors = config.get("dnssec_trust_anchors");
  if (anchors.is_string() && !anchors.as_string().empty()) {
    settings.trust_anchors = {anchors.as_string()};
  } else if (anchors.is_array() && anchors.size() > 0) {
    settings.trust_anchors.clear();
    for (const json::Value &anchor : anchors.as_array())
      if (anchor.is_string()) settings.trust_anchors.push_back(anchor.as_string());
  }
  if (c.network()) settings.proxy = c.network()->proxy();
  return settings;
}

std::optional<ResolvedAlias> DnsAliasResolver::resolve_alias(const std::string &alias) {
  std::optional<OpenAliasRecord> record = resolve_openalias_blocking(settings_, alias);
  if (!record) return std::nullopt;
  return ResolvedAlias{record->address, record->name, record->validated};
}

std::shared_ptr<AliasResolver> alias_resolver(Commands &c) {
  if (!c.network()) return nullptr;
  return std::make_shared<DnsAliasResolver>(dns_settings(c.config(), c));
}

boost::asio::awaitable<json::Object> resolve_contact(Commands &c, Abstract_Wallet &wallet, std::string key) {
  // The contacts are read here, on the loop; the worker only sees this copy.
  auto contacts = std::make_shared<const Contacts>(wallet);
  std::shared_ptr<AliasResolver> resolver = alias_resolver(c);
  try {
    if (!resolver) co_return contacts->resolve(key, nullptr);
    std::function<json::Object()> lookup = [contacts, resolver, key] { return contacts->resolve(key, resolver.get()); };
    co_return co_await on_worker<json::Object>(std::move(lookup));
  } catch (const CommandError &) {
    throw;
  } catch (const HalvorenError &e) {
    throw CommandError(e.what());
  }
}

boost::asio::awaitable<std::string> resolve_destination(Commands &c, Abstract_Wallet &wallet, std::string key,
                                                        bool nocheck) {
  const json::Object out = co_await resolve_contact(c, wallet, key);
  const json::Value *type = out.find("type");
  const json::Value *validated = out.find("validated");
  if (!nocheck && type && type->is_string() && type->as_string() == "openalias" && !(validated && validated->truthy()))
    throw CommandError("cannot verify alias: " + halvoren::quoted(key));
  co_return out.find("address")->as_string();
}

}  // namespace halvoren
