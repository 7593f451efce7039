// The address of one index server: host, port and protocol ("t" plain TCP, "s" TLS).
// Hosts come from untrusted server lists, so a ServerAddr only ever holds a valid host
// name (".onion" names included) or IP literal, a port in 1..65535 and a known protocol.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/errors.h"

namespace halvoren {

inline constexpr std::string_view PREFERRED_NETWORK_PROTOCOL = "s";

// A host, port or protocol that cannot form a ServerAddr; what() says which.
class ServerAddrError : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// Whether `host` is a host name: labels of 1..63 letters, digits and '-' (not first or
// last), joined by '.', at most 253 characters, no trailing dot.
bool is_valid_host_name(std::string_view host);
// Whether `host` is an IPv4 or IPv6 literal (without brackets or zone).
bool is_ip_literal(std::string_view host);
// Whether `host` ends with ".onion" (any letter case).
bool is_onion_host(std::string_view host);

class ServerAddr {
 public:
  // An IPv6 literal may be given in square brackets; they are not kept. Throws
  // ServerAddrError: "host must not be empty", "cannot construct ServerAddr: invalid
  // host or port (host={host}, port={port})" or "invalid network protocol: {protocol}".
  ServerAddr(std::string host, int port, std::string protocol = std::string(PREFERRED_NETWORK_PROTOCOL));
  // The same with the port as decimal text (digits only).
  ServerAddr(std::string host, std::string_view port, std::string protocol = std::string(PREFERRED_NETWORK_PROTOCOL));

  // "host:port:protocol", split at the last two colons ("[::1]:50002:s" works).
  // Throws ServerAddrError.
  static ServerAddr from_str(std::string_view text);
  // Like from_str, but "host:port" takes the preferred protocol. No value for empty
  // text, text without a colon, or anything invalid.
  static std::optional<ServerAddr> from_str_with_inference(std::string_view text);

  const std::string &host() const { return host_; }
  int port() const { return port_; }
  const std::string &protocol() const { return protocol_; }

  // "host:port", an IPv6 host in brackets.
  std::string net_addr_str() const;
  // "host:port:protocol".
  std::string to_str() const;
  // The short form for TLS servers, the full form for plain ones.
  std::string to_friendly_name() const;
  bool is_onion() const;
  // A file name for this host's pinned certificate: the host itself for names and
  // IPv4, "ipv6_" + the 16 address bytes in lowercase hex for IPv6. Never holds a path
  // separator and is never "." or "..".
  std::string certificate_file_name() const;

  auto operator<=>(const ServerAddr &) const = default;
  bool operator==(const ServerAddr &) const = default;

 private:
  // Throws the ServerAddrError for the first invalid field; `port_text` as given.
  void validate(std::string_view port_text) const;

  std::string host_;
  int port_;
  std::string protocol_;
};

}  // namespace halvoren

template <>
struct std::hash<halvoren::ServerAddr> {
  size_t operator()(const halvoren::ServerAddr &addr) const noexcept;
};
