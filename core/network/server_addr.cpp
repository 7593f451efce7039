/*
 * Parses and checks index-server addresses: host-name and IP-literal syntax, port text, and
 * "host:port:protocol" strings. It also turns an address back into text and into a certificate
 * file name. Both constructors drop IPv6 brackets first and then call validate, which throws on
 * the first bad field. Every parsing route, from_str and from_str_with_inference included,
 * therefore ends in the same checks. The std::hash specialisation mixes the same three fields that
 * operator== compares.
 */
#include "core/network/server_addr.h"

#include <arpa/inet.h>

#include <array>
#include <functional>

namespace halvoren {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// inet_pton reads up to a NUL, so a host holding one is refused before it.
bool parse_ipv6(std::string_view host, std::array<unsigned char, 16> &out) {
  // Text longer than 45 characters is refused before inet_pton runs. The std::string copy supplies
  // the terminating NUL that the string_view lacks.
  if (host.size() > 45 || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool parse_ipv4(std::string_view host) {
  if (host.size() > 15 || host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char out[4];
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

// Digits only (no sign or space); leading zeros are fine.
std::optional<int> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 65535) return std::nullopt;  // before it can overflow
  }
  return value;
}

// Only an IPv6 literal loses its brackets; anything else in brackets stays invalid.
std::string strip_brackets(std::string host) {
  std::array<unsigned char, 16> bytes{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    if (parse_ipv6(inner, bytes)) return inner;
  }
  return host;
}

}  // namespace

bool is_onion_host(std::string_view host) {
  constexpr std::string_view suffix = ".onion";
  if (host.size() < suffix.size()) return false;
  std::string_view tail = host.substr(host.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_valid_host_name(std::string_view host) {
  // Example: "a..b" and "a." fail on an empty label, "-a.b" fails on a leading hyphen, and an
  // underscore anywhere fails.
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ip_literal(std::string_view host) {
  std::array<unsigned char, 16> bytes{};
  return parse_ipv4(host) || parse_ipv6(host, bytes);
}

ServerAddr::ServerAddr(std::string host, int port, std::string protocol)
    : host_(strip_brackets(std::move(host))), port_(port), protocol_(std::move(protocol)) {
  // The port text for the error message is rebuilt from the number, so a port of -5 is reported as
  // "port=-5".
  validate(std::to_string(port_));
}

ServerAddr::ServerAddr(std::string host, std::string_view port, std::string protocol)
    : host_(strip_brackets(std::move(host))), port_(parse_port(port).value_or(0)), protocol_(std::move(protocol)) {
  validate(port);
}

void ServerAddr::validate(std::string_view port_text) const {
  if (host_.empty()) throw ServerAddrError("host must not be empty");
  if (port_ < 1 || port_ > 65535 || !(is_valid_host_name(host_) || is_ip_literal(host_)))
    throw ServerAddrError("cannot construct ServerAddr: invalid host or port (host=" + host_ +
                          ", port=" + std::string(port_text) + ")");
  if (protocol_ != "t" && protocol_ != "s") throw ServerAddrError("invalid network protocol: " + protocol_);
}

ServerAddr ServerAddr::from_str(std::string_view text) {
  const size_t last = text.rfind(':');
  // The last == 0 guard keeps last - 1 from wrapping. Text with fewer than two colons has no
  // middle and is refused. Example: "[::1]:50002:s" splits into "[::1]", "50002" and "s".
  const size_t middle =
      last == std::string_view::npos || last == 0 ? std::string_view::npos : text.rfind(':', last - 1);
  if (middle == std::string_view::npos) throw ServerAddrError("invalid server address: " + std::string(text));
  return ServerAddr(std::string(text.substr(0, middle)), text.substr(middle + 1, last - middle - 1),
                    std::string(text.substr(last + 1)));
}

std::optional<ServerAddr> ServerAddr::from_str_with_inference(std::string_view text) {
  const size_t last = text.rfind(':');
  if (text.empty() || last == std::string_view::npos) return std::nullopt;
  try {
    return from_str(text);
  } catch (const ServerAddrError &) {
  }
  // No valid protocol part: read it as "host:port" ("[::1]:50002" lands here too).
  try {
    // Example: from_str splits "[::1]:50002" as host "[:", port "1]" and protocol "50002", and
    // fails. Here it succeeds as host "[::1]" and port 50002, with the preferred protocol.
    return ServerAddr(std::string(text.substr(0, last)), text.substr(last + 1));
  } catch (const ServerAddrError &) {
    return std::nullopt;
  }
}

std::string ServerAddr::net_addr_str() const {
  const std::string port = std::to_string(port_);
  // Host names and IPv4 literals contain no ':', so a colon here marks an IPv6 literal, which
  // needs brackets.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port;
  return host_ + ":" + port;
}

std::string ServerAddr::to_str() const { return net_addr_str() + ":" + protocol_; }

std::string ServerAddr::to_friendly_name() const { return protocol_ == "s" ? net_addr_str() : to_str(); }

bool ServerAddr::is_onion() const { return is_onion_host(host_); }

std::string ServerAddr::certificate_file_name() const {
  std::array<unsigned char, 16> bytes{};
  // Using the hex of the parsed bytes rather than the text gives "::1" and "0:0::1" one shared
  // file, and keeps ':' out of file names.
  if (host_.find(':') == std::string::npos || !parse_ipv6(host_, bytes)) return host_;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "ipv6_";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace halvoren

size_t std::hash<halvoren::ServerAddr>::operator()(const halvoren::ServerAddr &addr) const noexcept {
  size_t h = std::hash<std::string>{}(addr.host());
  // Each step folds the next field into h, so addresses that are equal under operator== always
  // hash alike.
  h ^= std::hash<int>{}(addr.port()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(addr.protocol()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
