// Finding a local Tor client: Tor's SOCKS port answers an HTTP request with a refusal
// of its own ("Tor is not an HTTP Proxy"), which no ordinary proxy sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network/proxy_settings.h"

namespace halvoren {

inline const std::vector<uint16_t> kTorDefaultPorts{9050, 9150};

// Tries the proxy of `proxy_text` (its mode, host and port) when it parses, then SOCKS5
// on 127.0.0.1 at each of `default_ports`, one at a time. The first that answers as Tor
// does comes back as "mode:host:port::" (no user, no password); none, no value.
boost::asio::awaitable<std::optional<std::string>> detect_tor_proxy(std::optional<std::string> proxy_text,
                                                                    std::vector<uint16_t> default_ports = kTorDefaultPorts);

// Whether the proxy's port answers as Tor does: connect, send "GET\n", read at most 1024
// bytes, each step within 0.1 s. False without a host or a valid port, and on any failure.
boost::asio::awaitable<bool> proxy_is_tor(ProxySettings proxy);

}  // namespace halvoren
