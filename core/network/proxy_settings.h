// The proxy setting of the configuration, as the text "mode:host:port:user:password".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

struct ProxySettings {
  std::string mode = "socks5";  // "socks4" or "socks5"
  std::string host = "localhost";
  std::string port = "1080";  // text, as the user typed it
  std::string user;           // empty: none
  std::string password;       // empty: none; never logged

  bool operator==(const ProxySettings &) const = default;
};

// The five fields joined with ":".
std::string serialize_proxy(const ProxySettings &proxy);

// No value for absent text and for "none" in any letter case. Otherwise the defaults
// above, overridden by the ":"-separated items that are present: an optional leading
// mode ("socks4" or "socks5", exactly), then host, port, user, password. The password
// takes the rest of the text, so one holding ":" survives a round trip.
std::optional<ProxySettings> deserialize_proxy(const std::optional<std::string> &text);

// A known mode and a port of digits only in 1..65535.
bool is_valid_proxy(const ProxySettings &proxy);

// "mode:host:port" plus ":user" when set, for logs: never the password.
std::string proxy_log_text(const ProxySettings &proxy);

}  // namespace halvoren
