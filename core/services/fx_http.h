// How the exchange-rate service reaches the price services: through the user's proxy,
// or straight when the user asked to bypass a Tor proxy. Both ways are given by the
// owner (the network's proxied requests, plain requests), so tests can use loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/json.h"
#include "core/network/http_client.h"
#include "core/network/proxy_settings.h"

namespace halvoren {

using FxSend = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

struct FxHttp {
  // Through the user's proxy, when one is set (Network::http).
  FxSend send = http_request;
  // Straight to the service, whatever the proxy.
  FxSend direct = http_request;
  // Whether the user's proxy is a Tor client; unset: never.
  std::function<boost::asio::awaitable<bool>()> proxy_is_tor{};
};

inline constexpr std::chrono::milliseconds kFxRequestTimeout = std::chrono::seconds(30);

// GETs `url` with `send`, reading at most `max_size` bytes, and parses the body as JSON
// whatever its content type. Throws HttpError for a status other than 2xx or a body
// over `max_size`, json::JsonError for a body that is not JSON; cancellation propagates.
boost::asio::awaitable<json::Value> fx_get_json(FxSend send, std::string url, size_t max_size,
                                                std::chrono::milliseconds timeout = kFxRequestTimeout);

// Whether `proxy` is a Tor client (none: no proxy, so no); for FxHttp::proxy_is_tor,
// given the network's current proxy_settings().
boost::asio::awaitable<bool> fx_proxy_is_tor(std::optional<ProxySettings> proxy);

}  // namespace halvoren
