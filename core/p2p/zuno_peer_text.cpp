/*
 * Parses and checks peer texts. deserialize_peer() splits at the last colon, so a bracketed IPv6
 * host keeps its own colons, and it shares its port check with is_valid_port().
 * zuno_peers_from_str() cuts a typed list into items and checks each host and optional port,
 * stopping at the first bad item.
 */
#include "core/p2p/zuno_peer_text.h"

#include <optional>

#include "core/network/server_addr.h"

namespace halvoren {

namespace {

// The port's value; none unless digits only from 1 to 65535.
std::optional<uint16_t> port_value(std::string_view port) {
  // Few enough digits that the value cannot overflow.
  if (port.empty() || port.size() > 5) return std::nullopt;
  // At most five digits, so the value stays below 100000; "65536" and "0" are refused, and "08333"
  // is taken as 8333.
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::pair<std::string, uint16_t> deserialize_peer(std::string_view text) {
  // "[::1]:19999" gives host "[::1]" and port "19999"; text with no colon leaves the port empty,
  // which port_value() refuses.
  const size_t colon = text.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (host.empty()) throw PeerTextError("host must not be empty");
  const std::optional<uint16_t> value = port_value(port);
  if (!value) throw PeerTextError("port " + std::string(port) + " is out of valid range");
  return {std::string(host), *value};
}

bool is_valid_hostname(std::string_view host) {
  if (host.size() > 255) return false;
  // "node.example." is checked as "node.example".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return is_valid_host_name(host);
}

bool is_valid_port(std::string_view port) { return port_value(port).has_value(); }

std::vector<std::string> zuno_peers_from_str(std::string_view text) {
  std::vector<std::string> peers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find_first_of(";, \t\r\n", start);
    const std::string_view item = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!item.empty()) {
      // Here the split is at the first colon.
      const size_t colon = item.find(':');
      const bool ok = colon == std::string_view::npos
                          ? is_valid_hostname(item)
                          : is_valid_hostname(item.substr(0, colon)) && is_valid_port(item.substr(colon + 1));
      if (!ok) throw PeerTextError("Invalid hostname: \"" + std::string(item) + "\"");
      peers.emplace_back(item);
    }
    if (end == std::string_view::npos) break;
    // Past the separator; consecutive separators yield empty items, which are skipped.
    start = end + 1;
  }
  return peers;
}

std::string with_default_port(const std::string &peer, uint16_t default_port) {
  // Any colon is taken to mean a port is already there.
  if (peer.find(':') != std::string::npos) return peer;
  return peer + ":" + std::to_string(default_port);
}

}  // namespace halvoren
