// The update check: a small signed version announcement fetched over HTTPS, accepted only
// with a valid message signature by one of the trusted signing addresses, and its version
// compared with the running one. The window that shows the outcome lives in the GUI.
//
// The announcement is a JSON object:
//   {"version": "4.0.10.0", "signatures": {"<address>": "<Base64 of 65 bytes>", ...}}
// each signature a compact message signature over the UTF-8 bytes of `version` exactly as
// received (white space included).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/version.h"
#include "core/network/http_client.h"
#include "core/network/network_config.h"

namespace halvoren {

// Where the announcement and the download page are, and who may sign the announcement:
// the defaults of the settings update_check_url, update_download_page and
// update_check_address.
inline constexpr std::string_view kDefaultUpdateCheckUrl = "https://halvoren.zuno.org/version";
inline constexpr std::string_view kDefaultUpdateDownloadPage = "https://halvoren.zuno.org/#download";
// A placeholder until the release signing address is set: the mainnet pay-to-public-key-hash
// address of the all-zero key hash, for which nobody holds a key, so that no announcement
// is accepted until the setting names the real signer.
inline constexpr std::string_view kPlaceholderUpdateSigningAddress = "XagqqFetxiDb9wbartKDrXgnqLah6SqX2S";

// Announcements larger than this are refused unread.
inline constexpr size_t kMaxAnnouncementSize = 64 * 1024;

struct UpdateCheckSettings {
  std::string url{kDefaultUpdateCheckUrl};
  // Mainnet pay-to-public-key-hash addresses, compared as text.
  std::vector<std::string> trusted_addresses{std::string(kPlaceholderUpdateSigningAddress)};
  std::string download_page{kDefaultUpdateDownloadPage};
  // For the whole request, connection to last byte.
  std::chrono::milliseconds timeout{120000};
};

// The numbers of a version: the text up to (not including) its first ASCII letter, split on
// ".", each piece a decimal number ("4.1.0rc1" gives {4, 1, 0}). Empty when the version
// cannot be compared: an empty piece, a piece with anything but digits, a number above
// INT_MAX, or more than 64 characters before the first letter. Never throws.
std::vector<int> version_numbers(std::string_view version);

// True when the numbers of `latest` are greater, element by element, than those of
// `running` (a longer sequence beats its own prefix: 4.1.0 > 4.1). False when either
// cannot be compared.
bool is_newer(std::string_view latest, std::string_view running = HALVOREN_VERSION);

// The settings update_check_url, update_check_address (one address, or several separated
// by commas or white space) and update_download_page over the defaults above.
UpdateCheckSettings update_check_settings(const NetworkConfig &config);

// Checks an announcement and returns its version with surrounding white space removed.
// Signatures are tried in the document's order; addresses not in `trusted` are skipped
// unread, and the first valid signature of a trusted address (checked with mainnet
// address parameters whatever chain is active) is accepted and logged. Throws HalvorenError
// for a body over kMaxAnnouncementSize, text that is not JSON, missing or mistyped members,
// a trusted address's signature that is not Base64 text of 65 bytes, and, when no
// signature is valid, "no valid signature for version announcement".
std::string check_announcement(const std::string &body, const std::vector<std::string> &trusted);

// Puts one request through: http_request, or the network's proxied Network::http.
using HttpSend = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// GETs the announcement at settings.url within settings.timeout (reading at most
// kMaxAnnouncementSize), parses it whatever its content type, and checks it against
// settings.trusted_addresses. Any failure (network, a status other than 2xx, JSON,
// signature) is logged as "got exception: '<text>'" and gives nullopt. Cancellation is
// not a failure: it propagates.
boost::asio::awaitable<std::optional<std::string>> fetch_latest_version(UpdateCheckSettings settings,
                                                                        HttpSend send = http_request);

}  // namespace halvoren
