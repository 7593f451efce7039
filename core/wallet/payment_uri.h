// Payment URIs of the coin: "zuno:{address}?amount=..&message=.." (BIP 21 style) and
// "pay:?r={url}" pointing at a payment request. Reading gives the fields as JSON,
// writing builds the text a QR code or link carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"

namespace halvoren {

inline constexpr std::string_view ZUNO_BIP21_URI_SCHEME = "zuno";
inline constexpr std::string_view PAY_URI_SCHEME = "pay";

// A payment URI that cannot be read; what() is the reason shown to the user.
class InvalidBitcoinURI : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// The fields of a payment URI, or of a bare address ({"address": text}).
//
// The scheme ("zuno" or "pay", any case) is followed by the address and an
// application/x-www-form-urlencoded query; a fragment is ignored. Every key may occur
// once. "pay" takes no address and only "r". Converted fields:
//   "amount"       integer mivs: "{plain decimal}" in coins, or "{digits.digits}X{d}"
//                  meaning that number times 10^(d-8) mivs; truncated to whole mivs and
//                  refused unless it is more than 0 and at most the coin supply
//   "message"      also copied to "memo"
//   "time", "exp"  integers
//   "sig"          Base58 decoded, as hex
// Any other key is kept as text. Throws InvalidBitcoinURI.
json::Object parse_URI(std::string_view uri);

// "zuno:{address}" followed by "?amount=..&message=..&{key}={value}.." when there is
// anything to add: the amount (mivs, written in coins) unless absent or 0, the message
// unless empty, then the extra pairs in order. Values are percent-encoded; keys must be
// non-empty and need no encoding (RFC 3986 unreserved characters), else HalvorenError
// "illegal key for URI: {key}". An invalid address gives "".
std::string create_bip21_uri(const std::string &address, std::optional<int64_t> amount_mivs,
                             const std::string &message,
                             const std::vector<std::pair<std::string, std::string>> &extra = {});

}  // namespace halvoren
