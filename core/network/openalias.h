// OpenAlias: a name like alice@example.org stands for the coin address kept in a DNS TXT
// record ("oa1:zuno recipient_address=...; recipient_name=...;") at alice.example.org.
// The answer is trusted only as far as its `validated` flag says (DNSSEC).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network/dnssec_resolver.h"

namespace halvoren {

struct OpenAliasRecord {
  std::string address;
  std::string name;
  bool validated = false;
};

// From the first character-string of each TXT record: the first record that starts with
// "oa1:" and `ticker` (not followed by a letter or digit: "oa1:zunox" is another coin) and
// holds "recipient_address=" followed by letters and digits gives the address;
// "recipient_name=" up to the next ";" gives the name (the address when absent).
// Records for other tickers are skipped; nullopt when none fits.
std::optional<OpenAliasRecord> parse_openalias_records(const std::vector<std::string> &first_strings, bool validated,
                                                       std::string_view ticker = "zuno");

// The alias with its at sign replaced by a dot, its TXT records asked for through
// dnssec_query. A DNS failure is logged ("Error resolving openalias: " + why) and gives
// nullopt, as does an answer without a record for the coin.
boost::asio::awaitable<std::optional<OpenAliasRecord>> resolve_openalias(DnsResolverSettings settings,
                                                                         std::string alias);

// The same on an io_context of its own; blocks, so never on the event loop's thread.
std::optional<OpenAliasRecord> resolve_openalias_blocking(const DnsResolverSettings &settings,
                                                          const std::string &alias);

}  // namespace halvoren
