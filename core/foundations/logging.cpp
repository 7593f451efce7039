#include "core/foundations/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/foundations/quoted.h"
#include "core/foundations/version.h"

namespace halvoren {

namespace fs = std::filesystem;

struct LoggerNode {
  std::string name;  // full dotted name below the root, "" for the root itself
  char shortcut = 0;
  std::atomic<int> level{0};  // 0: not set, follow the parent
  std::shared_ptr<LoggerNode> parent;
};

namespace {

constexpr std::string_view kRootName = "halvoren_zuno";
constexpr std::string_view kSetupLoggerName = "logging";

struct Registry {
  std::mutex mutex;  // guards nodes and the handlers below
  std::map<std::string, std::shared_ptr<LoggerNode>, std::less<>> nodes;
  std::shared_ptr<LoggerNode> root;

  // Console handler on standard error.
  LogLevel console_level = LogLevel::Warning;
  bool shortcut_filter = false;
  bool shortcut_block_list = false;
  std::set<char> shortcuts;

  // File handler, once per process.
  std::FILE *file = nullptr;
  std::string file_path;

  Registry() {
    root = std::make_shared<LoggerNode>();
    root->level = static_cast<int>(LogLevel::Debug);
  }
};

Registry &registry() {
  static Registry *r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

std::string strip_and_shorten(std::string_view name) {
  std::string prefix = std::string(kRootName) + ".";
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  static const std::pair<std::string_view, std::string_view> shortened[] = {
      {"interface.Interface", "interface"},
      {"network.Network", "network"},
      {"synchronizer.Synchronizer", "synchronizer"},
      {"verifier.SPV", "verifier"},
      {"gui.qt.main_window.HalvorenWindow", "gui.qt.main_window"},
  };
  for (const auto &[long_name, short_name] : shortened) {
    if (name.substr(0, long_name.size()) == long_name &&
        (name.size() == long_name.size() || name[long_name.size()] == '.'))
      return std::string(short_name) + std::string(name.substr(long_name.size()));
  }
  return std::string(name);
}

// Creates the node and any missing ancestors; caller holds the registry lock.
std::shared_ptr<LoggerNode> node_for(Registry &r, const std::string &name) {
  if (name.empty()) return r.root;
  auto it = r.nodes.find(name);
  if (it != r.nodes.end()) return it->second;
  size_t dot = name.rfind('.');
  auto parent = dot == std::string::npos ? r.root : node_for(r, name.substr(0, dot));
  auto node = std::make_shared<LoggerNode>();
  node->name = name;
  node->parent = parent;
  r.nodes.emplace(name, node);
  return node;
}

int effective_level(const LoggerNode *node) {
  for (; node; node = node->parent.get()) {
    int level = node->level.load(std::memory_order_relaxed);
    if (level) return level;
  }
  return static_cast<int>(LogLevel::Warning);
}

const char *level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "LEVEL";
}

LogLevel parse_level(std::string_view text) {
  std::string upper;
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "INFO") return LogLevel::Info;
  if (upper == "WARNING" || upper == "WARN") return LogLevel::Warning;
  if (upper == "ERROR") return LogLevel::Error;
  if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::Critical;
  throw std::invalid_argument("Unknown level: " + quoted(text));
}

std::string utc_timestamp(std::chrono::system_clock::time_point t, bool micros) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  std::string out = buf;
  if (micros) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    out += frac;
  }
  return out + "Z";
}

std::string pad_left(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

bool console_passes(const Registry &r, const LoggerNode &node, LogLevel level) {
  if (static_cast<int>(level) < static_cast<int>(r.console_level)) return false;
  if (static_cast<int>(level) >= static_cast<int>(LogLevel::Error)) return true;
  if (node.name == kSetupLoggerName) return true;
  if (!r.shortcut_filter) return true;
  if (r.shortcut_block_list) return node.shortcut == 0 || !r.shortcuts.count(node.shortcut);
  return node.shortcut != 0 && r.shortcuts.count(node.shortcut);
}

void emit(const LoggerNode &node, LogLevel level, std::string_view message) {
  Registry &r = registry();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(r.mutex);
  const std::string &name = node.name.empty() ? std::string(kRootName) : node.name;
  if (console_passes(r, node, level)) {
    std::string line(1, level_name(level)[0]);
    if (node.shortcut) {
      line += '/';
      line += node.shortcut;
    }
    line += " | ";
    line += name;
    line += " | ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (r.file) {
    std::string line = pad_left(utc_timestamp(now, true), 22) + " | " + pad_left(level_name(level), 8) + " | " +
                       name + " | " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), r.file);
    std::fflush(r.file);
  }
}

Logger setup_logger() { return get_logger(kSetupLoggerName); }

}  // namespace

const std::string &Logger::name() const {
  static const std::string root_name(kRootName);
  return node_ && !node_->name.empty() ? node_->name : root_name;
}

char Logger::shortcut() const { return node_ ? node_->shortcut : 0; }

bool Logger::enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= effective_level(node_ ? node_.get() : registry().root.get());
}

void Logger::log(LogLevel level, std::string_view message) const {
  const LoggerNode *node = node_ ? node_.get() : registry().root.get();
  if (static_cast<int>(level) < effective_level(node)) return;
  emit(*node, level, message);
}

void Logger::set_level(LogLevel level) const {
  (node_ ? node_ : registry().root)->level = static_cast<int>(level);
}

Logger get_logger(std::string_view name, char shortcut) {
  Registry &r = registry();
  std::string short_name = strip_and_shorten(name);
  if (short_name == kRootName) short_name.clear();
  std::lock_guard lock(r.mutex);
  auto node = node_for(r, short_name);
  if (shortcut) node->shortcut = shortcut;
  if (short_name == kSetupLoggerName && !node->level) node->level = static_cast<int>(LogLevel::Info);
  return Logger(node);
}

std::string log_file_path() {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return r.file_path;
}

namespace logging_detail {

void apply_verbosity(std::string_view verbosity, std::string_view shortcuts) {
  Registry &r = registry();
  // Parse everything first so that a bad filter changes nothing.
  std::vector<std::pair<std::string, LogLevel>> filters;
  bool keep_everything = verbosity == "*";
  if (!keep_everything) {
    size_t start = 0;
    while (start <= verbosity.size()) {
      size_t comma = verbosity.find(',', start);
      std::string_view filt = verbosity.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      start = comma == std::string_view::npos ? verbosity.size() + 1 : comma + 1;
      if (filt.empty()) continue;
      size_t eq = filt.find('=');
      if (eq == std::string_view::npos) {
        filters.emplace_back("", parse_level(filt));
      } else {
        if (filt.find('=', eq + 1) != std::string_view::npos)
          throw std::invalid_argument("invalid log filter: " + std::string(filt));
        filters.emplace_back(strip_and_shorten(filt.substr(0, eq)), parse_level(filt.substr(eq + 1)));
      }
    }
  }
  {
    std::lock_guard lock(r.mutex);
    if (!verbosity.empty() || !shortcuts.empty()) r.console_level = LogLevel::Debug;
    for (const auto &[name, level] : filters) node_for(r, name)->level = static_cast<int>(level);
    r.shortcut_filter = !shortcuts.empty();
    r.shortcut_block_list = !shortcuts.empty() && shortcuts[0] == '^';
    r.shortcuts.clear();
    for (char c : shortcuts.substr(r.shortcut_block_list ? 1 : 0)) r.shortcuts.insert(c);
  }
}

void open_log_file(const fs::path &data_dir) {
  Registry &r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.file) return;  // once per process
  }
  fs::path logs = data_dir / "logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> old;
  for (const auto &entry : fs::directory_iterator(logs)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("halvoren_zuno_log_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
      old.push_back(name);
  }
  std::sort(old.begin(), old.end(), std::greater<>());
  for (size_t i = 10; i < old.size(); ++i) {
    std::error_code ec;
    fs::remove(logs / old[i], ec);
  }
  std::string name = "halvoren_zuno_log_" + utc_timestamp(std::chrono::system_clock::now(), false) + "_" +
                     std::to_string(::getpid()) + ".log";
  fs::path path = logs / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open log file " + path.string());
  std::FILE *file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    throw std::runtime_error("cannot open log file " + path.string());
  }
  std::lock_guard lock(r.mutex);
  r.file = file;
  r.file_path = path.string();
}

void log_start_lines(std::string_view verbosity, std::string_view shortcuts) {
  Logger log = setup_logger();
  log.info("Zuno Halvoren version: " + std::string(HALVOREN_VERSION) +
           " - https://halvoren.zuno.org - https://github.com/zuno-project/halvoren-zuno");
  log.info("C++ run time: g++ " + std::string(__VERSION__) + ", os: " + [] {
    std::string os = "unknown";
    if (std::FILE *f = std::fopen("/proc/sys/kernel/osrelease", "r")) {
      char buf[128] = {0};
      if (std::fgets(buf, sizeof buf, f)) {
        os = "Linux ";
        os += buf;
        while (!os.empty() && (os.back() == '\n' || os.back() == '\r')) os.pop_back();
      }
      std::fclose(f);
    }
    return os;
  }());
  std::string path = log_file_path();
  log.info("Logging to file: " + (path.empty() ? std::string("None") : path));
  log.info("Log filters: verbosity " + quoted(verbosity) + ", verbosity_shortcuts " + quoted(shortcuts));
}

}  // namespace logging_detail

}  // namespace halvoren
