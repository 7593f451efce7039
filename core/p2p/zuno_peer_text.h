// Peer texts: "host:port", an IPv6 host in square brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/errors.h"

namespace halvoren {

class PeerTextError : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// Splits at the last colon. PeerTextError "host must not be empty", or "port {port} is
// out of valid range" for a port that is not a number from 1 to 65535.
std::pair<std::string, uint16_t> deserialize_peer(std::string_view text);

// At most 255 characters, one trailing dot ignored, every dot-separated label 1 to 63
// letters, digits or hyphens, neither starting nor ending with a hyphen.
bool is_valid_hostname(std::string_view host);
// Digits only, 1 to 65535.
bool is_valid_port(std::string_view port);

// The static peer list typed by a user: items split at ';', ',', spaces and line
// breaks, empty ones dropped; each "host" or "host:port". PeerTextError
// "Invalid hostname: \"{item}\"" for the first invalid item.
std::vector<std::string> zuno_peers_from_str(std::string_view text);
// "host:port" for a peer text without a port.
std::string with_default_port(const std::string &peer, uint16_t default_port);

}  // namespace halvoren
