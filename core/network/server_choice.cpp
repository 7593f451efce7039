/*
 * Chooses the next index server to connect to and decides whether a session's address bucket may
 * sit beside the others. Both functions read only their arguments; the caller's random engine is
 * the one thing they change, through the shuffle.
 */
#include "core/network/server_choice.h"

#include <algorithm>

namespace halvoren {

bool passes_bucket_rule(const std::string &bucket, bool is_main, const std::vector<std::string> &other_buckets) {
  if (is_main || bucket.empty()) return true;
  const auto same = static_cast<size_t>(std::count(other_buckets.begin(), other_buckets.end(), bucket));
  // With NUM_TARGET_CONNECTED_SERVERS at 10 the limit is 5: an onion server passes beside five
  // other onion sessions but not beside six.
  if (bucket == "onion") return same <= NUM_TARGET_CONNECTED_SERVERS / 2;
  return same == 0;
}

std::optional<ServerAddr> next_server_to_try(const std::vector<ServerAddr> &recent, const ServerMap &servers,
                                             const std::set<ServerAddr> &connected,
                                             const std::set<std::string> &allowed_protocols,
                                             const std::function<bool(const ServerAddr &)> &can_retry,
                                             std::mt19937_64 &random) {
  const auto usable = [&](const ServerAddr &s) { return !connected.contains(s) && can_retry(s); };
  std::vector<ServerAddr> sticky;
  for (const ServerAddr &s : recent)
    if (allowed_protocols.contains(s.protocol())) sticky.push_back(s);
  const auto sticky_connected = std::count_if(sticky.begin(), sticky.end(), [&](const ServerAddr &s) { return connected.contains(s); });
  // Recent servers get priority, in list order, only while fewer than NUM_STICKY_SERVERS of them
  // are connected.
  if (static_cast<size_t>(sticky_connected) < NUM_STICKY_SERVERS)
    for (const ServerAddr &s : sticky)
      if (usable(s)) return s;
  std::vector<ServerAddr> others;
  for (const std::string &protocol : allowed_protocols)
    for (const ServerAddr &s : filter_protocol(servers, protocol))
      if (!connected.contains(s)) others.push_back(s);
  // Servers that are backing off are skipped only after the shuffle, so the pick is random among
  // those that can be retried.
  std::shuffle(others.begin(), others.end(), random);
  for (const ServerAddr &s : others)
    if (can_retry(s)) return s;
  return std::nullopt;
}

}  // namespace halvoren
