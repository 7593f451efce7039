#include "core/foundations/logging.h"
#include "core/shell/simple_config.h"

namespace halvoren {

void configure_logging(const SimpleConfig &config) {
  json::Value verbosity = config.get("verbosity", "");
  json::Value shortcuts = config.get("verbosity_shortcuts", "");
  // Anything but text keeps every record.
  std::string v = verbosity.is_string() ? verbosity.as_string() : "*";
  std::string s = shortcuts.is_string() ? shortcuts.as_string() : "";
  logging_detail::apply_verbosity(v, s);
  if (config.get("log_to_file", false).truthy()) logging_detail::open_log_file(config.path());
  logging_detail::log_start_lines(v, s);
}

}  // namespace halvoren
