// DNS queries with DNSSEC validation done here, not trusted to the resolver: the chain
// of trust is followed from the root's keys (checked against built-in trust anchors)
// down through every zone cut of the name, and the answer is believed only when its
// signature verifies with the keys of its zone. When validation fails for any reason
// the record is asked for once more without it, and the answer says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network/dns_message.h"
#include "core/network/socks.h"

namespace halvoren {

// The DS records of the root's key-signing keys of 2010 (key tag 19036), 2017 (key tag
// 20326) and 2024 (key tag 38696) as IANA publishes them, in presentation form.
std::vector<std::string> default_root_trust_anchors();

struct DnsResolverSettings {
  // The recursive resolver asked: an address literal or a host name looked up here.
  std::string host = "9.9.9.9";
  uint16_t port = 53;
  // DS records for the root zone in presentation form (". DS 20326 8 2 E06D44B8..."),
  // tried in order.
  std::vector<std::string> trust_anchors = default_root_trust_anchors();
  // When set, every query goes over TCP through it (UDP cannot).
  std::optional<SocksProxy> proxy{};
  std::chrono::milliseconds tcp_timeout{5000};
  std::chrono::milliseconds udp_timeout{3000};
  // The whole validated walk, all its queries together.
  std::chrono::milliseconds total_timeout{30000};
};

struct DnsAnswer {
  std::vector<DnsRecord> records;  // the answer's records of the type asked for
  bool validated = false;
};

// Asks for `type` records of `name` (text, trailing dot optional), validated as above.
// Each failure of the validated path is logged ("DNSSEC error: " + why) and the record is
// then asked for without validation (validated = false). Throws DnsError with the reason
// when that fails too (no reply in time, an error code, no record of the type, a reply
// that cannot be read). Cancellation ends it with boost::system::system_error
// (operation_aborted).
boost::asio::awaitable<DnsAnswer> dnssec_query(DnsResolverSettings settings, std::string name, uint16_t type);

// The same on an io_context of its own, for worker threads. It blocks until done: never
// call it on the event loop's thread.
DnsAnswer dnssec_query_blocking(const DnsResolverSettings &settings, const std::string &name, uint16_t type);

}  // namespace halvoren
