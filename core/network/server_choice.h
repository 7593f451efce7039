// Which servers to open sessions to: the next one to try, and the address-spread rule
// that keeps the sessions from crowding into one network.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/network/server_addr.h"
#include "core/network/server_list.h"

namespace halvoren {

// Sessions kept open when not limited to one server.
inline constexpr size_t NUM_TARGET_CONNECTED_SERVERS = 10;
// Recent servers among the sessions before others get a chance.
inline constexpr size_t NUM_STICKY_SERVERS = 4;

// Whether a session in `bucket` may stay beside established sessions in `other_buckets`
// (its own not among them). The main server and an empty bucket always may; an onion
// server while at most NUM_TARGET_CONNECTED_SERVERS / 2 other onion sessions exist; any
// other while no other session shares its bucket.
bool passes_bucket_rule(const std::string &bucket, bool is_main, const std::vector<std::string> &other_buckets);

// The server to open a session to next, or none. While fewer than NUM_STICKY_SERVERS
// recent servers (of an allowed protocol) are `connected`, the most recent one that is
// neither connected nor backing off; else (or failing that) a random server of
// `servers` with an allowed protocol that is neither.
std::optional<ServerAddr> next_server_to_try(const std::vector<ServerAddr> &recent, const ServerMap &servers,
                                             const std::set<ServerAddr> &connected,
                                             const std::set<std::string> &allowed_protocols,
                                             const std::function<bool(const ServerAddr &)> &can_retry,
                                             std::mt19937_64 &random);

}  // namespace halvoren
