// Host names resolved through public DNS-over-HTTPS services with a JSON API (GET with
// "ct=application/dns-json", "name" and "type"; the addresses are the "data" fields of
// the reply's "Answer" list). Used to find peers from the chain's DNS seeds, through
// the network's proxy when one is set.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/logging.h"
#include "core/network/http_client.h"

namespace halvoren {

using HttpFetch = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// The IP literals among the "data" fields of a JSON reply's "Answer" list, in order,
// at most `limit`; anything else (names of CNAME records, junk) is left out. An
// unreadable reply gives nothing.
std::vector<std::string> doh_answer_addresses(std::string_view body, size_t limit = 64);

// Asks each endpoint in order; the first with addresses wins. A failure is logged
// ("make dns over https fail: " and the error) and the next endpoint is tried. The
// result may be empty; an invalid host name gives nothing without asking.
boost::asio::awaitable<std::vector<std::string>> resolve_dns_over_https(const HttpFetch &fetch,
                                                                        std::vector<std::string> endpoints,
                                                                        std::string hostname,
                                                                        std::string record_type = "A");

}  // namespace halvoren
