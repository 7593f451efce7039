// Program and protocol versions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

inline constexpr std::string_view HALVOREN_VERSION = "4.0.9.4";
inline constexpr std::string_view APK_VERSION = "4.0.9.4";
inline constexpr std::string_view PROTOCOL_VERSION = "1.4.2";
inline constexpr std::string_view SEED_PREFIX = "01";

// SEED_PREFIX for "standard"; throws std::invalid_argument otherwise.
std::string seed_prefix(std::string_view seed_type);

// True when the version text holds no ASCII letter.
bool is_release(std::string_view version = HALVOREN_VERSION);

// The leading run of non-letters, split at dots into whole numbers:
// "1.4.2" gives {1, 4, 2}. Throws std::invalid_argument on a part that is not a number.
std::vector<long> versiontuple(std::string_view text);

}  // namespace halvoren
