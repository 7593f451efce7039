/*
 * Converts the proxy setting between ProxySettings and its ':'-joined text, checks whether a
 * setting is usable, and renders it for logs without the password.
 */
#include "core/network/proxy_settings.h"

#include <vector>

namespace halvoren {

namespace {

bool is_mode(std::string_view text) { return text == "socks4" || text == "socks5"; }

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string serialize_proxy(const ProxySettings &proxy) {
  return proxy.mode + ":" + proxy.host + ":" + proxy.port + ":" + proxy.user + ":" + proxy.password;
}

std::optional<ProxySettings> deserialize_proxy(const std::optional<std::string> &text) {
  if (!text || equals_ignoring_case(*text, "none")) return std::nullopt;
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t colon = text->find(':', start);
    // Empty items are kept, so items always has at least one entry and items[0] below always
    // exists.
    items.push_back(text->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ProxySettings proxy;
  size_t i = 0;
  // Without a known mode first, the items shift left: "tor:9050" keeps mode socks5, with host
  // "tor" and port "9050".
  if (is_mode(items[0])) proxy.mode = items[i++];
  for (std::string *field : {&proxy.host, &proxy.port, &proxy.user})
    if (i < items.size()) *field = items[i++];
  // Everything past the user is joined back with ':', so "socks5:h:1080:u:a:b" gives the password
  // "a:b".
  for (bool first = true; i < items.size(); ++i, first = false) proxy.password += (first ? "" : ":") + items[i];
  return proxy;
}

bool is_valid_proxy(const ProxySettings &proxy) {
  if (!is_mode(proxy.mode)) return false;
  if (proxy.port.empty()) return false;
  int value = 0;
  for (char c : proxy.port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;  // before it can overflow
  }
  // The loop has already refused signs, spaces and values over 65535; this test still rejects "0"
  // and "000".
  return value >= 1 && value <= 65535;
}

std::string proxy_log_text(const ProxySettings &proxy) {
  std::string out = proxy.mode + ":" + proxy.host + ":" + proxy.port;
  if (!proxy.user.empty()) out += ":" + proxy.user;
  return out;
}

}  // namespace halvoren
