// The program's logger tree, rooted at "halvoren_zuno". Components take a child logger
// named after their module and class; a logger may carry a one-letter shortcut used by
// the console filter (-V). Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace halvoren {

class SimpleConfig;

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct LoggerNode;

class Logger {
 public:
  Logger() = default;
  const std::string &name() const;
  char shortcut() const;
  // Whether a record of this level would be kept by this logger's level.
  bool enabled_for(LogLevel level) const;
  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::Debug, message); }
  void info(std::string_view message) const { log(LogLevel::Info, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }
  // This logger's own level (records below it are dropped); unset loggers follow their parent.
  void set_level(LogLevel level) const;

 private:
  friend Logger get_logger(std::string_view name, char shortcut);
  explicit Logger(std::shared_ptr<LoggerNode> node) : node_(std::move(node)) {}
  std::shared_ptr<LoggerNode> node_;
};

// The child of "halvoren_zuno" named `name` (a leading "halvoren_zuno." is dropped; the
// long names of the chief network classes are shortened). `shortcut` is the console
// filter letter, 0 for none.
Logger get_logger(std::string_view name, char shortcut = 0);

// Applies verbosity, verbosity_shortcuts and log_to_file from the configuration.
// Throws std::invalid_argument("invalid log filter: ...") on a malformed filter.
void configure_logging(const SimpleConfig &config);

// The file that receives every record, or empty when not logging to a file.
std::string log_file_path();

}  // namespace halvoren

namespace halvoren::logging_detail {
// The pieces of configure_logging, usable without a configuration object.
// Throws std::invalid_argument on a malformed filter (nothing is changed then).
void apply_verbosity(std::string_view verbosity, std::string_view shortcuts);
// Rotates "logs" in data_dir (keeping the 10 newest) and opens a new log file; once per process.
void open_log_file(const std::filesystem::path &data_dir);
void log_start_lines(std::string_view verbosity, std::string_view shortcuts);
}  // namespace halvoren::logging_detail
