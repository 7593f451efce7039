// What the wallet needs from the outside to read an alias ("alice@example.org"): the
// address its owner published and whether that answer could be proven genuine. The
// shell implements it over DNS; the wallet never talks to the network itself.
#pragma once

#include <optional>
#include <string>

namespace halvoren {

struct ResolvedAlias {
  std::string address;
  std::string name;       // the owner's name as published, else the address
  bool validated = false;  // the answer was proven by its signatures (DNSSEC)
};

class AliasResolver {
 public:
  virtual ~AliasResolver() = default;
  // The alias's record, or nothing when it has none or the lookup failed. May block for
  // seconds: never call it on an event-loop thread.
  virtual std::optional<ResolvedAlias> resolve_alias(const std::string &alias) = 0;
};

}  // namespace halvoren
