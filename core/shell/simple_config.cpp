#include "core/shell/simple_config.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "core/foundations/atomic_file.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "core/foundations/units.h"
#include "core/foundations/i18n.h"
#include "core/foundations/logging.h"
#include "core/foundations/paths.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

// A config file is a few kilobytes; anything this large is not one of ours.
constexpr size_t kMaxConfigFileSize = size_t{16} << 20;

const Logger &logger() {
  static const Logger log = get_logger("simple_config");
  return log;
}

// Debugging representation for log lines, safe for any bytes.
std::string repr(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

std::string repr_value(const json::Value &value) {
  // Escaped so that a log line stays readable text whatever the bytes.
  json::DumpOptions opts;
  opts.ensure_ascii = true;
  return json::dump(value, opts);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    if (s.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

// The writer passes bytes through as they are, and a file that is not UTF-8 would
// not read back: such a value would cost the user the whole file.
bool writable(const json::Value &v) {
  if (v.is_string()) return valid_utf8(v.as_string());
  if (v.is_array())
    return std::all_of(v.as_array().begin(), v.as_array().end(), [](const json::Value &e) { return writable(e); });
  if (v.is_object())
    return std::all_of(v.as_object().begin(), v.as_object().end(),
                       [](const json::Object::Member &m) { return valid_utf8(m.first) && writable(m.second); });
  return true;
}

// A setting as a whole number the way users write them: an integer, a number
// (truncated), a boolean, or decimal digits in text.
std::optional<int64_t> to_int(const json::Value &v) {
  try {
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_number()) {
      Decimal d = v.as_decimal();
      if (!d.is_finite()) return std::nullopt;
      return d.to_int64();
    }
    if (v.is_string()) {
      const std::string &s = v.as_string();
      size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
      if (i == s.size() || s.size() - i > 18) return std::nullopt;
      if (!std::all_of(s.begin() + i, s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      return std::stoll(s);
    }
  } catch (const std::exception &) {
  }
  return std::nullopt;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string utc_stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string openssl_error(const std::string &what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return what + ": " + buf;
}

// Never let OpenSSL prompt on the terminal for a key's passphrase.
int no_passphrase(char *, int, int, void *) { return 0; }

int64_t clamp_dynamic(int64_t fee) { return std::max(std::min(fee, FEERATE_MAX_DYNAMIC), FEERATE_DEFAULT_RELAY); }

const json::Object &config_defaults() {
  static const json::Object table = {
      {"config_version", 1},
      {"force_mainnet", false},
      {"recently_open", json::Array{}},
      {"forget_config", false},
      {"session_timeout", 300},
      {"decimal_point", 8},
      {"num_zeros", 8},
      {"dynamic_fees", true},
      {"fee_level", 2},
      {"depth_level", 2},
      {"fee_per_kb", FEERATE_FALLBACK_STATIC_FEE},
      {"video_device", "default"},
      {"gui", "qt"},
      {"timeout", 60},
      {"log_to_file", false},
      {"run_stacktraces", false},
      {"portable", false},
      {"rpchost", "127.0.0.1"},
      {"rpcport", 0},
      {"payserver_root", "/r"},
      {"confirmed_only", false},
      {"skipmerklecheck", false},
      {"auto_connect", true},
      {"oneserver", false},
      {"tor_auto_on", true},
      {"network_max_incoming_msg_size", 1000000},
      {"run_zuno_net", true},
      {"zuno_peers", json::Array{}},
      {"zuno_use_static_peers", false},
      {"zuno_max_peers", 2},
      {"protx_load_mns", true},
      {"use_exchange_rate", false},
      {"use_exchange", "CoinGecko"},
      {"currency", "USD"},
      {"history_rates_capital_gains", false},
      {"fiat_bypass_tor", false},
      {"show_crash_reporter", false},
      // The product family's shared report server, which refuses this program's chains:
      // reports are only sent once the user sets a server of their own.
      {"crash_report_url", "https://crashhub.halvoren.org"},
      {"issue_tracker_url", "https://github.com/zuno-project/halvoren-zuno/issues"},
      {"qt_gui_color_theme", "default"},
      {"dark_icon", false},
      {"check_updates", false},
      {"request_expiry", 86400},
      {"receive_tabs_index", 0},
      {"show_fee", false},
      {"show_utxo_tab", false},
      {"show_utxo_time", false},
      {"show_toolbar_addresses", true},
      {"show_toolbar_history", false},
      {"show_toolbar_utxos", true},
      {"watch_only_warn", true},
      {"advanced_preview", false},
      {"console_kbd_timeout", 1},
      {"dont_show_testnet_warning", false},
  };
  return table;
}

}  // namespace

json::Value config_default(std::string_view key) {
  if (const json::Value *v = config_defaults().find(key)) return *v;
  if (key == "io_dir") {
    const char *home = std::getenv("HOME");
    return home ? json::Value(std::string(home)) : json::Value();
  }
  if (key.starts_with("use_")) return false;  // plug-ins are off until enabled
  return nullptr;
}

// ---------------------------------------------------------------------------
// Construction, layers, saving

SimpleConfig::SimpleConfig(json::Object options) : cmdline_options_(std::move(options)) {
  cmdline_options_.erase("config_version");

  // Data directory of the selected chain.
  fs::path base;
  if (const json::Value *p = cmdline_options_.find("halvoren_path"); p && p->is_string() && !p->as_string().empty())
    base = p->as_string();
  else
    base = user_dir();
  if (!base.empty()) {
    make_dir(base, false);
    const bool force_mainnet = get("force_mainnet", false).truthy();
    if (!force_mainnet && net().TESTNET) {
      base /= net().name;  // "testnet" or "regtest"
      make_dir(base, false);
    }
    path_ = base;
    logger().info("halvoren-zuno directory " + path_.string());
  }

  // The user's file.
  if (!path_.empty()) {
    const fs::path file = config_file_path();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      bool ok = false;
      try {
        json::Value v = json::parse(read_file(file, kMaxConfigFileSize));
        if (v.is_object()) {
          user_config_ = std::move(v.as_object());
          ok = true;
        }
      } catch (const std::exception &) {
      }
      if (!ok) {
        unreadable_config_ = true;
        logger().warning("Cannot read config file. " + file.string());
      }
    }
  }
  if (user_config_.empty()) user_config_.set("config_version", FINAL_CONFIG_VERSION);

  if (cmdline_options_.contains("auto_cycle")) {
    if (!cmdline_options_.contains("auto_connect")) cmdline_options_.set("auto_connect", cmdline_options_.at("auto_cycle"));
    cmdline_options_.erase("auto_cycle");
    logger().warning("Note that the auto_cycle variable has been deprecated. You should use auto_connect instead.");
  }

  if (config_version() < FINAL_CONFIG_VERSION) upgrade();
  else if (config_version() > FINAL_CONFIG_VERSION)
    logger().warning("config version (" + std::to_string(config_version()) + ") is higher than latest (" +
                     std::to_string(FINAL_CONFIG_VERSION) + ")");

  check_dependent_keys();

  const std::optional<int64_t> dp_setting = to_int(get("decimal_point", 8));
  int dp = dp_setting && *dp_setting >= 0 && *dp_setting <= 8 ? static_cast<int>(*dp_setting) : 8;
  try {
    decimal_point_to_base_unit_name(dp);
  } catch (const UnknownBaseUnit &) {
    dp = 8;
  }
  decimal_point_ = dp;
  // More zeros than a unit has decimals mean nothing, and a huge count would only
  // waste memory on every amount shown.
  num_zeros_ = static_cast<int>(std::clamp<int64_t>(to_int(get("num_zeros", 8)).value_or(8), 0, 8));
}

SimpleConfig::~SimpleConfig() = default;

void SimpleConfig::Notes::emit() {
  for (const auto &[level, text] : lines_) logger().log(level, text);
  lines_.clear();
}

fs::path SimpleConfig::config_file_path() const { return path_.empty() ? fs::path() : path_ / "config"; }

json::Value SimpleConfig::get(std::string_view key, json::Value default_value) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (const json::Value *v = cmdline_options_.find(key); v && !v->is_null()) return *v;
  if (const json::Value *v = user_config_.find(key); v && !v->is_null()) return *v;
  return default_value;
}

bool SimpleConfig::is_modifiable(std::string_view key) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const json::Value *v = cmdline_options_.find(key);
  if (v && !v->is_null()) return false;
  return not_modifiable_keys_.find(key) == not_modifiable_keys_.end();
}

void SimpleConfig::make_key_not_modifiable(std::string_view key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  not_modifiable_keys_.emplace(key);
}

bool SimpleConfig::set_key(std::string_view key, json::Value value, bool save) {
  Notes notes;
  bool stored;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stored = store_locked(key, std::move(value), save, notes);
  }
  notes.emit();
  return stored;
}

bool SimpleConfig::store_locked(std::string_view key, json::Value value, bool save, Notes &notes) {
  if (!is_modifiable(key)) {
    notes.warning("not changing config key '" + std::string(key) + "' set on the command line");
    return false;
  }
  if (!valid_utf8(key) || !writable(value)) {
    notes.info("json error: cannot save " + repr(key) + " (" + repr_value(value) + ")");
    return false;
  }
  if (value.is_null())
    user_config_.erase(key);
  else
    user_config_.set(key, std::move(value));
  // Written under the lock so that two savers cannot put an older state last.
  if (save) save_locked(notes);
  return true;
}

void SimpleConfig::save_user_config() {
  Notes notes;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    save_locked(notes);
  }
  notes.emit();
}

void SimpleConfig::save_locked(Notes &notes) {
  if (get("forget_config", false).truthy()) return;
  if (path_.empty()) return;
  json::DumpOptions opts;
  opts.indent = 4;
  opts.sort_keys = true;
  const std::string text = json::dump(json::Value(user_config_), opts);
  if (unreadable_config_) keep_unreadable_config(notes);
  try {
    write_file_atomically(config_file_path(), text, 0600);
  } catch (const std::system_error &e) {
    std::error_code ec;
    // The data directory was removed while running: nothing to save into.
    if (e.code() == std::errc::no_such_file_or_directory && !fs::exists(path_, ec)) return;
    throw;
  }
}

// A file we could not read may still be the user's only copy of their settings (and
// rpcpassword): keep it under another name rather than overwrite it.
void SimpleConfig::keep_unreadable_config(Notes &notes) {
  const fs::path file = config_file_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    unreadable_config_ = false;
    return;
  }
  const std::string stem = "config.corrupt-" + utc_stamp(now());
  for (int n = 0;; ++n) {
    fs::path dest = path_ / (n == 0 ? stem : stem + "-" + std::to_string(n));
    // A hard link keeps the bytes without reading the file (through a symbolic link
    // to the file itself, which the save is about to replace).
    if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // It may hold rpcpassword; the old name is replaced right after, so narrowing
      // the shared inode costs nothing.
      ::chmod(dest.c_str(), 0600);
      unreadable_config_ = false;
      notes.warning("Kept a copy of the unreadable config file at " + dest.string());
      return;
    }
    if (errno == EEXIST && n < 100) continue;
    if (errno == EEXIST) throw std::system_error(EEXIST, std::generic_category(), "cannot keep " + file.string());
    break;
  }
  // No hard links here: copy instead.
  std::string bytes = read_file(file, kMaxConfigFileSize * 4);
  for (int n = 0; n < 100; ++n) {
    fs::path dest = path_ / (n == 0 ? stem : stem + "-" + std::to_string(n));
    if (fs::exists(fs::symlink_status(dest, ec))) continue;
    write_file_atomically(dest, bytes, 0600);
    unreadable_config_ = false;
    notes.warning("Kept a copy of the unreadable config file at " + dest.string());
    return;
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot keep " + file.string());
}

int SimpleConfig::config_version() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const json::Value *v = user_config_.find("config_version");
  if (!v || v->is_null()) return 1;
  // Anything but a whole number is treated as older than every version, so the
  // upgrade refuses it rather than guessing.
  std::optional<int64_t> n = v->is_integer() || v->is_number() ? to_int(*v) : std::nullopt;
  if (!n) return 0;
  return static_cast<int>(std::clamp<int64_t>(*n, -1, 1000000));
}

bool SimpleConfig::upgrade_step_needed(int min_version, int max_version) const {
  int cur = config_version();
  if (cur > max_version) return false;
  if (cur < min_version)
    throw std::runtime_error("config upgrade: unexpected version " + std::to_string(cur) + " (should be " +
                             std::to_string(min_version) + "-" + std::to_string(max_version) + ")");
  return true;
}

void SimpleConfig::upgrade() {
  Notes notes;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    upgrade_1_to_2();
    upgrade_2_to_3();
    user_config_.set("config_version", FINAL_CONFIG_VERSION);
    save_locked(notes);
  }
  notes.emit();
}

void SimpleConfig::upgrade_1_to_2() {
  if (!upgrade_step_needed(1, 1)) return;
  if (user_config_.contains("auto_cycle")) {
    if (!user_config_.contains("auto_connect")) user_config_.set("auto_connect", user_config_.at("auto_cycle"));
    user_config_.erase("auto_cycle");
  }
  if (json::Value *server = user_config_.find("server")) {
    // "host:port:protocol" -> "host:port:s": only TLS servers are used from here on.
    bool ok = false;
    if (server->is_string()) {
      const std::string &s = server->as_string();
      size_t c2 = s.rfind(':');
      size_t c1 = (c2 == std::string::npos || c2 == 0) ? std::string::npos : s.rfind(':', c2 - 1);
      if (c1 != std::string::npos) {
        std::string host = s.substr(0, c1);
        std::string port = s.substr(c1 + 1, c2 - c1 - 1);
        std::string protocol = s.substr(c2 + 1);
        if ((protocol == "s" || protocol == "t") && is_digits(port)) {
          *server = host + ":" + port + ":s";
          ok = true;
        }
      }
    }
    if (!ok) user_config_.erase("server");
  }
  user_config_.set("config_version", 2);
}

void SimpleConfig::upgrade_2_to_3() {
  if (!upgrade_step_needed(2, 2)) return;
  const json::Value *base_unit = user_config_.find("base_unit");
  if (base_unit && base_unit->is_string()) {
    std::string unit = base_unit->as_string();
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
    user_config_.erase("base_unit");
    static const std::pair<const char *, int> names[] = {{"zuno", 8}, {"mzuno", 5}, {"uzuno", 2}, {"mivs", 0}, {"sat", 0}};
    auto it = std::find_if(std::begin(names), std::end(names), [&](const auto &p) { return unit == p.first; });
    if (it != std::end(names))
      user_config_.set("decimal_point", it->second);
    else
      user_config_.erase("decimal_point");
  }
  user_config_.set("config_version", 3);
}

void SimpleConfig::check_dependent_keys() {
  if (get("serverfingerprint").truthy()) {
    if (!get("server").truthy()) throw std::runtime_error("config key 'serverfingerprint' requires 'server' to also be set");
    make_key_not_modifiable("server");
  }
}

std::optional<int64_t> SimpleConfig::get_int(std::string_view key) const { return to_int(get(key)); }

// ---------------------------------------------------------------------------
// Paths

fs::path SimpleConfig::get_wallet_path(bool use_gui_last_wallet) {
  json::Value wallet_path = get("wallet_path");
  if (wallet_path.is_string() && !wallet_path.as_string().empty()) {
    json::Value cwd = get("cwd", "");
    fs::path base = cwd.is_string() ? fs::path(cwd.as_string()) : fs::path();
    return base / wallet_path.as_string();  // an absolute wallet path stays as it is
  }
  std::error_code ec;
  if (use_gui_last_wallet) {
    json::Value last = get("gui_last_wallet");
    if (last.is_string() && !last.as_string().empty() && fs::exists(last.as_string(), ec)) return last.as_string();
  }
  assert_datadir_available(path_);
  const fs::path dir = path_ / "wallets";
  make_dir(dir, false);
  const fs::path new_path = dir / "default_wallet";
  const fs::path old_path = path_ / "halvoren.dat";
  if (fs::exists(old_path, ec) && !fs::exists(new_path, ec)) fs::rename(old_path, new_path);
  return new_path;
}

void SimpleConfig::save_last_wallet(const fs::path &wallet_path) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const json::Value *given = cmdline_options_.find("wallet_path");
    if (given && !given->is_null()) return;
  }
  set_key("gui_last_wallet", wallet_path.string());
}

void SimpleConfig::remove_from_recently_open(std::string_view filename) {
  Notes notes;
  {
    // Read and write under one hold so that a concurrent change is not lost.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    json::Value recent = get("recently_open", json::Array{});
    if (!recent.is_array()) return;
    json::Array kept;
    for (const json::Value &v : recent.as_array())
      if (!(v.is_string() && v.as_string() == filename)) kept.push_back(v);
    if (kept.size() != recent.as_array().size()) store_locked("recently_open", std::move(kept), true, notes);
  }
  notes.emit();
}

int64_t SimpleConfig::get_session_timeout() const { return get_int("session_timeout").value_or(300); }

void SimpleConfig::set_session_timeout(int64_t seconds) {
  logger().info("session timeout -> " + std::to_string(seconds) + " seconds");
  set_key("session_timeout", seconds);
}

fs::path get_headers_dir(const SimpleConfig &config) { return config.path(); }

std::optional<fs::path> get_backup_dir(const SimpleConfig &config) {
  json::Value v = config.get("backup_dir");
  if (v.is_string() && !v.as_string().empty()) return fs::path(v.as_string());
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Fee policy

bool SimpleConfig::is_dynfee() const { return get("dynamic_fees", true).truthy(); }

int SimpleConfig::get_fee_level() const {
  // A negative level would only be clamped later; do it here so the slider never sees it.
  return static_cast<int>(std::clamp<int64_t>(get_int("fee_level").value_or(2), 0, 4));
}

int SimpleConfig::get_depth_level() const {
  return static_cast<int>(std::clamp<int64_t>(get_int("depth_level").value_or(2), 0, 6));
}

std::optional<int64_t> SimpleConfig::fee_per_kb(std::optional<bool> dyn, std::optional<bool> mempool,
                                                std::optional<Decimal> fee_level) const {
  const bool d = dyn.value_or(is_dynfee());
  const bool m = mempool.value_or(use_mempool_fees());
  if (fee_level) {
    Decimal level = *fee_level;
    if (level.is_nan() || level < Decimal(0)) level = Decimal(0);
    if (level > Decimal(1)) level = Decimal(1);
    if (d) {
      const int max_pos = m ? static_cast<int>(FEE_DEPTH_TARGETS.size()) - 1 : static_cast<int>(FEE_ETA_TARGETS.size());
      const int pos = static_cast<int>((level * Decimal(max_pos)).to_integral(Rounding::HalfEven).to_int64());
      return m ? depth_to_fee(pos) : eta_to_fee(pos);
    }
    const int max_pos = static_cast<int>(FEERATE_STATIC_VALUES.size()) - 1;
    const int pos = static_cast<int>((level * Decimal(max_pos)).to_integral(Rounding::HalfEven).to_int64());
    return FEERATE_STATIC_VALUES[pos];
  }
  if (d) return m ? depth_to_fee(get_depth_level()) : eta_to_fee(get_fee_level());
  return to_int(get("fee_per_kb", FEERATE_FALLBACK_STATIC_FEE)).value_or(FEERATE_FALLBACK_STATIC_FEE);
}

int64_t SimpleConfig::estimate_fee(const Decimal &size, bool allow_fallback_to_static_rates) const {
  std::optional<int64_t> rate = fee_per_kb();
  if (!rate) {
    if (!allow_fallback_to_static_rates) throw NoDynamicFeeEstimates();
    rate = FEERATE_FALLBACK_STATIC_FEE;
  }
  return estimate_fee_for_feerate(Decimal(*rate), size);
}

int64_t SimpleConfig::estimate_fee_for_feerate(const Decimal &fee_per_kb, const Decimal &size) {
  return (fee_per_kb * size).scaleb(-3).to_integral(Rounding::HalfEven).to_int64();
}

std::optional<int64_t> SimpleConfig::eta_target_to_fee(int num_blocks) const {
  std::optional<int64_t> est;
  {
    std::lock_guard<std::mutex> guard(fee_mutex_);
    const int key = num_blocks == 1 ? 2 : num_blocks;
    for (const auto &[target, rate] : fee_estimates_)
      if (target == key) est = rate;
  }
  if (!est) return std::nullopt;
  __int128 fee = *est;
  // "Next block" pays half as much again as the 2-block estimate (truncated).
  if (num_blocks == 1) fee += fee / 2;
  return clamp_dynamic(static_cast<int64_t>(std::clamp<__int128>(fee, INT64_MIN, INT64_MAX)));
}

std::optional<int64_t> SimpleConfig::eta_to_fee(int slider_pos) const {
  slider_pos = std::clamp(slider_pos, 0, static_cast<int>(FEE_ETA_TARGETS.size()));
  return eta_target_to_fee(eta_target(slider_pos));
}

int SimpleConfig::eta_target(int slider_pos) {
  if (slider_pos >= static_cast<int>(FEE_ETA_TARGETS.size())) return 1;
  return FEE_ETA_TARGETS[std::max(slider_pos, 0)];
}

int64_t SimpleConfig::depth_target(int slider_pos) {
  slider_pos = std::clamp(slider_pos, 0, static_cast<int>(FEE_DEPTH_TARGETS.size()) - 1);
  return FEE_DEPTH_TARGETS[slider_pos];
}

std::optional<int64_t> SimpleConfig::depth_to_fee(int slider_pos) const {
  return depth_target_to_fee(depth_target(slider_pos));
}

std::optional<int64_t> SimpleConfig::depth_target_to_fee(int64_t target) const {
  std::optional<FeeHistogram> hist = mempool_fees();
  if (!hist) return std::nullopt;
  int64_t depth = 0;
  for (const auto &[fee, size] : *hist) {
    depth = size > 0 && depth > INT64_MAX - size ? INT64_MAX : depth + size;
    if (depth > target) {
      // The histogram comes from a server: keep huge or odd rates from overflowing.
      if (!fee.is_finite() || fee > Decimal(FEERATE_MAX_DYNAMIC)) return FEERATE_MAX_DYNAMIC;
      return clamp_dynamic(((fee + Decimal(1)) * Decimal(1000)).to_int64());
    }
  }
  return clamp_dynamic(0);
}

std::optional<int64_t> SimpleConfig::fee_to_depth(const Decimal &fee_per_byte) const {
  std::optional<FeeHistogram> hist = mempool_fees();
  if (!hist) return std::nullopt;
  int64_t depth = 0;
  for (const auto &[fee, size] : *hist) {
    depth = size > 0 && depth > INT64_MAX - size ? INT64_MAX : depth + size;
    if (fee <= fee_per_byte) break;
  }
  return depth;
}

std::optional<int> SimpleConfig::fee_to_eta(int64_t fee_per_kb) const {
  std::vector<std::pair<int, int64_t>> candidates = fee_estimates();
  if (candidates.empty()) return std::nullopt;
  std::optional<int64_t> est25;
  for (const auto &[target, rate] : candidates)
    if (target == 25) est25 = rate;
  if (std::optional<int64_t> next = eta_to_fee(static_cast<int>(FEE_ETA_TARGETS.size()))) candidates.emplace_back(1, *next);
  auto distance = [&](int64_t rate) {
    __int128 d = static_cast<__int128>(rate) - fee_per_kb;
    return d < 0 ? -d : d;
  };
  int best = candidates.front().first;
  __int128 best_dist = distance(candidates.front().second);
  for (const auto &[target, rate] : candidates) {
    if (distance(rate) < best_dist) {
      best = target;
      best_dist = distance(rate);
    }
  }
  if (est25 && static_cast<__int128>(fee_per_kb) * 2 < *est25) return -1;
  return best;
}

int64_t SimpleConfig::static_fee(int index) { return FEERATE_STATIC_VALUES.at(static_cast<size_t>(index)); }

int SimpleConfig::static_fee_index(std::optional<int64_t> fee_per_kb) {
  if (!fee_per_kb) throw std::invalid_argument("static fee cannot be None");
  int best = 0;
  __int128 best_dist = -1;
  for (size_t i = 0; i < FEERATE_STATIC_VALUES.size(); ++i) {
    __int128 d = static_cast<__int128>(FEERATE_STATIC_VALUES[i]) - *fee_per_kb;
    if (d < 0) d = -d;
    if (best_dist < 0 || d < best_dist) {
      best = static_cast<int>(i);
      best_dist = d;
    }
  }
  return best;
}

SimpleConfig::FeeSlider SimpleConfig::get_fee_slider(bool dyn, bool mempool) const {
  if (dyn) {
    if (mempool) {
      int pos = get_depth_level();
      return {static_cast<int>(FEE_DEPTH_TARGETS.size()) - 1, pos, depth_to_fee(pos)};
    }
    int pos = get_fee_level();
    return {static_cast<int>(FEE_ETA_TARGETS.size()), pos, eta_to_fee(pos)};
  }
  std::optional<int64_t> rate = fee_per_kb(false);
  return {static_cast<int>(FEERATE_STATIC_VALUES.size()) - 1, static_fee_index(rate), rate};
}

std::string SimpleConfig::depth_tooltip(std::optional<int64_t> depth) {
  if (!depth) return "unknown from tip";
  return Decimal(*depth).divide(Decimal(1000000), 1).to_fixed(1) + " MB from tip";
}

std::string SimpleConfig::eta_tooltip(int blocks) {
  if (blocks < 0) return tr("Low fee");
  if (blocks == 1) return tr("In the next block");
  std::string text = tr("Within {} blocks");
  if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(blocks));
  return text;
}

std::pair<std::string, std::string> SimpleConfig::get_fee_text(int slider_pos, bool dyn, bool mempool,
                                                               std::optional<int64_t> fee_per_kb) const {
  const std::string rate_str = fee_per_kb ? format_fee_satoshis(Decimal(*fee_per_kb)) + " mivs/kB" : "unknown";
  if (dyn) {
    std::string text = mempool ? depth_tooltip(depth_target(slider_pos)) : eta_tooltip(eta_target(slider_pos));
    return {text, rate_str};
  }
  if (!fee_per_kb) throw std::invalid_argument("static fee cannot be None");
  std::string tooltip;
  if (mempool && has_fee_mempool()) {
    tooltip = depth_tooltip(fee_to_depth(Decimal(*fee_per_kb).divide(Decimal(1000), 3)));
  } else if (!mempool && has_fee_etas()) {
    if (std::optional<int> eta = fee_to_eta(*fee_per_kb)) tooltip = eta_tooltip(*eta);
  }
  return {rate_str, tooltip};
}

std::string SimpleConfig::get_fee_status() const {
  const bool dyn = is_dynfee();
  const bool mempool = use_mempool_fees();
  const int pos = mempool ? get_depth_level() : get_fee_level();
  auto [text, tooltip] = get_fee_text(pos, dyn, mempool, fee_per_kb());
  return dyn ? tooltip + "  [" + text + "]" : text + "  [Static]";
}

bool SimpleConfig::has_fee_etas() const {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  return fee_estimates_.size() == FEE_ETA_TARGETS.size();
}

bool SimpleConfig::has_fee_mempool() const {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  return mempool_fees_.has_value();
}

bool SimpleConfig::has_dynamic_fees_ready() const {
  return use_mempool_fees() ? has_fee_mempool() : has_fee_etas();
}

void SimpleConfig::update_fee_estimates(int target, int64_t fee_per_kb) {
  const auto t = now();
  std::lock_guard<std::mutex> guard(fee_mutex_);
  auto store = [](auto &list, int key, auto value) {
    for (auto &entry : list)
      if (entry.first == key) {
        entry.second = value;
        return;
      }
    list.emplace_back(key, value);
  };
  store(fee_estimates_, target, fee_per_kb);
  store(fee_estimates_last_updated_, target, t);
}

void SimpleConfig::requested_fee_estimates() {
  const auto t = now();
  std::lock_guard<std::mutex> guard(fee_mutex_);
  last_time_fee_estimates_requested_ = t;
}

bool SimpleConfig::is_fee_estimates_update_required() const {
  const auto t = now();
  std::lock_guard<std::mutex> guard(fee_mutex_);
  return t - last_time_fee_estimates_requested_ > std::chrono::seconds(60);
}

void SimpleConfig::set_mempool_fees(std::optional<FeeHistogram> histogram) {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  mempool_fees_ = std::move(histogram);
}

std::optional<SimpleConfig::FeeHistogram> SimpleConfig::mempool_fees() const {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  return mempool_fees_;
}

std::vector<std::pair<int, int64_t>> SimpleConfig::fee_estimates() const {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  return fee_estimates_;
}

std::optional<std::chrono::system_clock::time_point> SimpleConfig::fee_estimate_updated_at(int target) const {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  for (const auto &[t, when] : fee_estimates_last_updated_)
    if (t == target) return when;
  return std::nullopt;
}

void SimpleConfig::set_clock(Clock clock) {
  std::lock_guard<std::mutex> guard(fee_mutex_);
  clock_ = std::move(clock);
}

std::chrono::system_clock::time_point SimpleConfig::now() const {
  Clock clock;
  {
    std::lock_guard<std::mutex> guard(fee_mutex_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// ---------------------------------------------------------------------------
// Amounts and units

std::string SimpleConfig::format_amount(const AmountArg &x, bool is_diff, bool whitespaces) const {
  return format_satoshis(x, num_zeros_.load(), decimal_point_.load(), std::nullopt, is_diff, whitespaces);
}

std::string SimpleConfig::format_amount_and_units(const AmountArg &x) const {
  return format_amount(x) + " " + get_base_unit();
}

std::string SimpleConfig::format_fee_rate(const AmountArg &fee_per_kb) const {
  return format_fee_satoshis(fee_per_kb, num_zeros_.load()) + " mivs/kB";
}

std::string SimpleConfig::get_base_unit() const { return decimal_point_to_base_unit_name(decimal_point_.load()); }

void SimpleConfig::set_base_unit(std::string_view unit) {
  const int dp = base_unit_name_to_decimal_point(unit);
  decimal_point_ = dp;
  set_key("decimal_point", dp, true);
}

// ---------------------------------------------------------------------------
// Devices, TLS and addresses

std::string SimpleConfig::get_video_device() const {
  json::Value device = get("video_device", "default");
  if (!device.is_string() || device.as_string() == "default") return "";
  return device.as_string();
}

std::shared_ptr<ssl_ctx_st> SimpleConfig::get_ssl_context() const {
  json::Value key = get("ssl_keyfile"), cert = get("ssl_certfile");
  if (!key.truthy() || !cert.truthy() || !key.is_string() || !cert.is_string()) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error(openssl_error("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.as_string().c_str()) != 1)
    throw std::runtime_error(openssl_error("cannot load certificate " + cert.as_string()));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.as_string().c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(openssl_error("cannot load private key " + key.as_string()));
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error(openssl_error("private key does not match the certificate"));
  return ctx;
}

std::optional<std::string> SimpleConfig::get_ssl_domain() const {
  json::Value key = get("ssl_keyfile"), cert = get("ssl_certfile");
  if (!key.truthy() || !cert.truthy() || !key.is_string() || !cert.is_string()) return std::nullopt;
  auto read_pem = [](const std::string &file, auto reader, const char *what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    if (!bio) throw std::runtime_error(openssl_error(std::string("cannot open ") + what + " " + file));
    auto *obj = reader(bio.get());
    if (!obj) throw std::runtime_error(openssl_error(std::string("cannot read ") + what + " " + file));
    return obj;
  };
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      read_pem(cert.as_string(), [](BIO *b) { return PEM_read_bio_X509(b, nullptr, no_passphrase, nullptr); }, "certificate"),
      X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      read_pem(key.as_string(), [](BIO *b) { return PEM_read_bio_PrivateKey(b, nullptr, no_passphrase, nullptr); }, "private key"),
      EVP_PKEY_free);
  if (X509_check_private_key(x509.get(), pkey.get()) != 1)
    throw std::runtime_error(openssl_error("private key does not match the certificate"));
  X509_NAME *subject = X509_get_subject_name(x509.get());
  int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (idx < 0) throw std::runtime_error("certificate " + cert.as_string() + " has no common name");
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char *utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) throw std::runtime_error(openssl_error("cannot read the certificate's common name"));
  std::string name(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return name;
}

std::string SimpleConfig::NetAddress::to_string() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::optional<SimpleConfig::NetAddress> SimpleConfig::parse_netaddress(std::string_view text) {
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.empty()) return std::nullopt;
    if (host.find(':') != std::string::npos) {
      in6_addr a6{};
      if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    } else if (!std::all_of(host.begin(), host.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '-' || c == '.' || c == '_';
               })) {
      return std::nullopt;
    }
  }
  if (!is_digits(port) || port.size() > 5) return std::nullopt;
  const long p = std::stol(std::string(port));
  if (p <= 0 || p > 65535) return std::nullopt;
  return NetAddress{host, static_cast<uint16_t>(p)};
}

std::optional<SimpleConfig::NetAddress> SimpleConfig::get_netaddress(std::string_view key) const {
  json::Value v = get(key);
  if (!v.is_string() || v.as_string().empty()) return std::nullopt;
  return parse_netaddress(v.as_string());
}

}  // namespace halvoren
