/*
 * Sends one GET through a sender chosen by the caller, checks the status and the body size, and
 * parses the body as JSON, and also asks whether an optional proxy is a Tor client.
 */
#include "core/services/fx_http.h"

#include "core/foundations/coroutine_frames.h"

#include <utility>

#include "core/network/tor_detect.h"

namespace halvoren {

boost::asio::awaitable<json::Value> fx_get_json(FxSend send, std::string url, size_t max_size,
                                                std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.max_body = max_size;
  const HttpResponse response = co_await send(std::move(request));
  // Only statuses 200 to 299 are accepted, and the error keeps the status.
  if (response.status < 200 || response.status > 299)
    throw HttpError("HTTP error " + std::to_string(response.status), response.status);
  // A sender that ignores max_body must not make us parse more than we agreed to.
  if (response.body.size() > max_size)
    throw HttpError("reply too large: " + std::to_string(response.body.size()) + " bytes");
  co_return json::parse(response.body);
}

boost::asio::awaitable<bool> fx_proxy_is_tor(std::optional<ProxySettings> proxy) {
  // With no proxy there is nothing to probe, so the answer is false without any request.
  if (!proxy) co_return false;
  co_return co_await proxy_is_tor(*proxy);
}

}  // namespace halvoren
