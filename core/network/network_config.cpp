/*
 * Turns a configuration value into a flag or a text, accepting only the listed forms and falling
 * back to the default, or to none, otherwise.
 */
#include "core/network/network_config.h"

namespace halvoren {

bool config_flag(const NetworkConfig &config, std::string_view key, bool default_value) {
  const json::Value v = config.get(key);
  if (v.is_bool()) return v.as_bool();
  // Any nonzero integer counts as true, so 2 gives true.
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_string()) {
    if (v.as_string() == "true" || v.as_string() == "1") return true;
    if (v.as_string() == "false" || v.as_string() == "0") return false;
  }
  return default_value;
}

std::optional<std::string> config_text(const NetworkConfig &config, std::string_view key) {
  const json::Value v = config.get(key);
  if (v.is_string()) return v.as_string();
  return std::nullopt;
}

}  // namespace halvoren
