/*
 * Builds a JSON-API GET per endpoint through the injected fetch function, keeps the IP literal
 * answers and stops at the first endpoint that yields any. Host name and record type are validated
 * before anything is put into a URL; errors at one endpoint are logged and skipped, while
 * cancellation propagates.
 */
#include "core/p2p/dns_over_https.h"

#include "core/foundations/coroutine_frames.h"
#include "core/network/server_addr.h"
#include "core/p2p/zuno_peer_text.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

// A DNS reply lists a handful of addresses; a body much larger is not a DNS reply.
constexpr size_t kMaxDohBody = 256 * 1024;

Logger &doh_logger() {
  static Logger logger = get_logger("zuno_net", 'Z');
  return logger;
}

// Up to ten upper-case letters or digits, e.g. "A" or "AAAA"; lower case is refused.
bool is_record_type(std::string_view type) {
  if (type.empty() || type.size() > 10) return false;
  for (char c : type)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

asio::awaitable<std::vector<std::string>> ask_endpoint(const HttpFetch &fetch, const std::string &endpoint,
                                                       const std::string &hostname, const std::string &type) {
  HttpRequest request;
  // An endpoint that already has a query string gets the parameters joined with '&' instead of
  // '?'.
  const char sep = endpoint.find('?') == std::string::npos ? '?' : '&';
  request.url = endpoint + sep + "ct=application/dns-json&name=" + hostname + "&type=" + type;
  request.headers = {{"Accept", "application/dns-json"}, {"User-Agent", "Zuno-Halvoren"}};
  request.max_body = kMaxDohBody;
  const HttpResponse response = co_await fetch(std::move(request));
  // Other statuses become an exception, so the caller logs them and tries the next endpoint.
  if (response.status != 200) throw HttpError("HTTP status " + std::to_string(response.status));
  co_return doh_answer_addresses(response.body);
}

}  // namespace

std::vector<std::string> doh_answer_addresses(std::string_view body, size_t limit) {
  std::vector<std::string> out;
  const std::optional<json::Value> reply = json::try_parse(body);
  if (!reply || !reply->is_object()) return out;
  const json::Value *answers = reply->find("Answer");
  if (!answers || !answers->is_array()) return out;
  for (const json::Value &answer : answers->as_array()) {
    // Answers past the limit are not examined; non-object answers and non-string data are skipped.
    if (out.size() >= limit) break;
    const json::Value *data = answer.is_object() ? answer.find("data") : nullptr;
    if (data && data->is_string() && is_ip_literal(data->as_string())) out.push_back(data->as_string());
  }
  return out;
}

asio::awaitable<std::vector<std::string>> resolve_dns_over_https(const HttpFetch &fetch,
                                                                 std::vector<std::string> endpoints,
                                                                 std::string hostname, std::string record_type) {
  std::vector<std::string> found;
  if (!is_valid_hostname(hostname) || !is_record_type(record_type)) co_return found;
  for (const std::string &endpoint : endpoints) {
    std::string error;
    try {
      found = co_await ask_endpoint(fetch, endpoint, hostname, record_type);
    } catch (const boost::system::system_error &e) {
      // Cancellation is rethrown so the loop stops instead of trying the next endpoint.
      if (e.code() == asio::error::operation_aborted) throw;
      error = e.what();
    } catch (const std::exception &e) {
      error = e.what();
    }
    if (!error.empty()) doh_logger().info("make dns over https fail: " + error);
    // An endpoint answering with no addresses also falls through, so an empty result means every
    // endpoint failed or had none.
    if (!found.empty()) break;
  }
  co_return found;
}

}  // namespace halvoren
