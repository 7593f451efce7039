// The spork table: the values peers have sent (each signature already checked), the
// peers that sent any, and the built-in defaults. Thread-safe: the network writes it on
// its loop, windows read it from theirs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/foundations/json.h"
#include "core/p2p/p2p_enums.h"

namespace halvoren {

// 2099-01-01 00:00:00 UTC: the "not yet" value of a time spork.
inline constexpr int64_t Y2099 = 4070908800;

// Built-in value per spork id.
const std::map<int32_t, int64_t> &sporks_defaults();

class ZunoSporks {
 public:
  // Stores `value` for `id` (replacing what was there, whatever the signing times) and
  // remembers `peer` as a source.
  void set(const std::string &peer, int32_t id, int64_t value);
  // The received value, else the default; none for an id without either.
  std::optional<int64_t> value(int32_t id) const;
  // Whether the value is a time before `now` (seconds); a spork without a value is not.
  bool is_active(SporkID id, int64_t now) const;
  // How many distinct peers have sent sporks.
  size_t sources() const;
  bool from_peer(const std::string &peer) const;
  // Forgets the peers that sent sporks, keeping the values.
  void clear_sources();
  // {id (decimal text): {"name", "active", "value", "default"}}, one entry per known
  // spork, "default" true while no value was received.
  json::Value as_dict(int64_t now) const;

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, int64_t> gathered_;
  std::set<std::string> from_peers_;
};

}  // namespace halvoren
