#include "core/services/update_check.h"

#include "core/foundations/coroutine_frames.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/network/await_outcome.h"

namespace halvoren {

namespace {

// A longer run of numbers is no version anyone releases; the bound keeps hostile text cheap.
constexpr size_t kMaxVersionLength = 64;
constexpr size_t kSignatureSize = 65;

Logger logger() { return get_logger("update_check"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

UpdateCheckSettings update_check_settings(const NetworkConfig &config) {
  UpdateCheckSettings settings;
  if (auto url = config_text(config, "update_check_url"); url && !url->empty()) settings.url = *url;
  if (auto page = config_text(config, "update_download_page"); page && !page->empty()) settings.download_page = *page;
  if (auto addresses = config_text(config, "update_check_address")) {
    std::vector<std::string> trusted;
    std::string current;
    for (const char c : *addresses + ",") {
      if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
        if (!current.empty()) trusted.push_back(std::move(current));
        current.clear();
      } else {
        current += c;
      }
    }
    if (!trusted.empty()) settings.trusted_addresses = std::move(trusted);
  }
  return settings;
}

std::vector<int> version_numbers(std::string_view version) {
  const auto letter = std::find_if(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  const std::string_view numbers = version.substr(0, static_cast<size_t>(letter - version.begin()));
  // versiontuple would read a sign too; versions are plain digits.
  if (numbers.size() > kMaxVersionLength || numbers.find('-') != std::string_view::npos) return {};
  std::vector<long> pieces;
  try {
    pieces = versiontuple(numbers);
  } catch (const std::invalid_argument &) {
    return {};
  }
  std::vector<int> out;
  out.reserve(pieces.size());
  for (long piece : pieces) {
    if (piece > INT_MAX) return {};
    out.push_back(static_cast<int>(piece));
  }
  return out;
}

bool is_newer(std::string_view latest, std::string_view running) {
  const std::vector<int> latest_numbers = version_numbers(latest);
  const std::vector<int> running_numbers = version_numbers(running);
  if (latest_numbers.empty() || running_numbers.empty()) return false;
  return latest_numbers > running_numbers;
}

std::string check_announcement(const std::string &body, const std::vector<std::string> &trusted) {
  if (body.size() > kMaxAnnouncementSize)
    throw HalvorenError("version announcement too large: " + std::to_string(body.size()) + " bytes");
  json::Value document;
  try {
    document = json::parse(body);
  } catch (const json::JsonError &e) {
    throw HalvorenError(std::string("version announcement is not JSON: ") + e.what());
  }
  if (!document.is_object()) throw HalvorenError("version announcement is not a JSON object");
  const json::Value *version = document.find("version");
  if (!version || !version->is_string()) throw HalvorenError("version announcement has no text member 'version'");
  const json::Value *signatures = document.find("signatures");
  if (!signatures || !signatures->is_object())
    throw HalvorenError("version announcement has no object member 'signatures'");

  const std::string &announced = version->as_string();
  const Bytes message = to_bytes(announced);
  for (const auto &[address, signature] : signatures->as_object()) {
    if (std::find(trusted.begin(), trusted.end(), address) == trusted.end()) continue;
    if (!signature.is_string())
      throw HalvorenError("signature from address '" + address + "' is not text");
    const std::optional<Bytes> sig65 = base64_decode(signature.as_string());
    if (!sig65) throw HalvorenError("signature from address '" + address + "' is not Base64");
    if (sig65->size() != kSignatureSize)
      throw HalvorenError("signature from address '" + address + "' is " + std::to_string(sig65->size()) +
                          " bytes, not 65");
    if (verify_message_with_address(address, *sig65, message, &BitcoinMainnet())) {
      logger().info("valid sig for version announcement '" + announced + "' from address '" + address + "'");
      return std::string(strip(announced));
    }
  }
  throw HalvorenError("no valid signature for version announcement");
}

boost::asio::awaitable<std::optional<std::string>> fetch_latest_version(UpdateCheckSettings settings, HttpSend send) {
  std::exception_ptr error;
  try {
    HttpRequest request;
    request.url = settings.url;
    request.timeout = settings.timeout;
    request.max_body = kMaxAnnouncementSize;
    const HttpResponse response = co_await send(std::move(request));
    if (response.status < 200 || response.status > 299)
      throw HttpError("HTTP error " + std::to_string(response.status), response.status);
    co_return check_announcement(response.body, settings.trusted_addresses);
  } catch (...) {
    error = std::current_exception();
  }
  if (is_cancellation(error)) std::rethrow_exception(error);
  logger().info("got exception: '" + error_text(error) + "'");
  co_return std::nullopt;
}

}  // namespace halvoren
