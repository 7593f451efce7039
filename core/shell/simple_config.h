// The process's configuration: the command-line option record layered over the
// user's "config" file of the selected chain, the chain's data directory, the
// default wallet path, and the fee policy (static levels, confirmation targets,
// mempool depth) with the slider positions the GUI shows.
//
// Thread-safety: every operation may be called from any thread. The two layers sit
// under one re-entrant lock, the fee estimates and histogram under a separate one,
// and the display unit in atomics. No lock is held while logging or calling out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/decimal.h"
#include "core/foundations/json.h"
#include "core/foundations/units.h"
#include "core/foundations/logging.h"
#include "core/network/fee_estimates.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace halvoren {

inline constexpr std::array<int64_t, 7> FEE_DEPTH_TARGETS = {10000000, 5000000, 2000000, 1000000,
                                                            500000,   200000,  100000};
inline constexpr int64_t FEERATE_MAX_DYNAMIC = 15000;
inline constexpr int64_t FEERATE_DEFAULT_RELAY = 1000;
inline constexpr int64_t FEERATE_MAX_RELAY = 10000;
inline constexpr int64_t FEERATE_FALLBACK_STATIC_FEE = 1000;
inline constexpr std::array<int64_t, 10> FEERATE_STATIC_VALUES = {150,  300,  500,  1000, 1500,
                                                                 2500, 3500, 5000, 7500, 10000};
inline constexpr int64_t FEERATE_WARNING_HIGH_FEE = 10000;
inline const Decimal FEE_RATIO_HIGH_WARNING{5, -2};  // 0.05
inline constexpr int FINAL_CONFIG_VERSION = 3;

// The fixed default of a configuration key (null when the key has none): what a key
// that is set nowhere means. "use_<plugin>" keys default to false.
json::Value config_default(std::string_view key);

class SimpleConfig {
 public:
  // One entry of the server's fee histogram: fee rate in mivs per byte (may be
  // fractional) and the size in bytes of the transactions paying it.
  using FeeHistogram = std::vector<std::pair<Decimal, int64_t>>;

  struct NetAddress {
    std::string host;  // without the brackets of an IPv6 literal
    uint16_t port = 0;
    std::string to_string() const;
  };

  // `options` is the command-line option record. The data directory is decided here
  // from the selected network (net()), `halvoren_path` and `force_mainnet`, and
  // created owner-only. Throws std::runtime_error when `serverfingerprint` is set
  // without `server`, or when the file's version cannot be upgraded.
  explicit SimpleConfig(json::Object options = {});
  static json::Value default_for(std::string_view key) { return config_default(key); }
  SimpleConfig(const SimpleConfig &) = delete;
  SimpleConfig &operator=(const SimpleConfig &) = delete;
  ~SimpleConfig();

  // Command-line value, else the file's value, else `default_value`. A false or zero
  // given on the command line counts as given; a null counts as unset.
  json::Value get(std::string_view key, json::Value default_value = nullptr) const;
  // Stores `value` in the file layer (null removes the key) and writes the file when
  // `save`. Refused, with a logged warning, for command-line keys and keys made not
  // modifiable, and for values that cannot be written as JSON. Returns whether it stored.
  bool set_key(std::string_view key, json::Value value, bool save = true);
  bool is_modifiable(std::string_view key) const;
  void make_key_not_modifiable(std::string_view key);
  // Writes the file layer (nothing with forget_config or without a data directory).
  // The first save over a file that could not be read keeps a copy of that file
  // beside it ("config.corrupt-<UTC time>") before replacing it.
  void save_user_config();

  // The chain's data directory; empty when there is none.
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path config_file_path() const;

  std::filesystem::path get_wallet_path(bool use_gui_last_wallet = false);
  void save_last_wallet(const std::filesystem::path &wallet_path);
  void remove_from_recently_open(std::string_view filename);

  int64_t get_session_timeout() const;
  void set_session_timeout(int64_t seconds);

  // --- fee policy (rates in mivs/kB) ---
  std::optional<int64_t> fee_per_kb(std::optional<bool> dyn = std::nullopt, std::optional<bool> mempool = std::nullopt,
                                    std::optional<Decimal> fee_level = std::nullopt) const;
  // Throws NoDynamicFeeEstimates when no rate is known and fallback is not allowed.
  int64_t estimate_fee(const Decimal &size, bool allow_fallback_to_static_rates = false) const;
  // rate * size / 1000, rounded half to even to whole mivs.
  static int64_t estimate_fee_for_feerate(const Decimal &fee_per_kb, const Decimal &size);

  std::optional<int64_t> eta_to_fee(int slider_pos) const;
  std::optional<int64_t> eta_target_to_fee(int num_blocks) const;
  std::optional<int64_t> depth_to_fee(int slider_pos) const;
  std::optional<int64_t> depth_target_to_fee(int64_t target) const;
  // Mempool depth in bytes of a rate in mivs per byte; absent without a histogram.
  std::optional<int64_t> fee_to_depth(const Decimal &fee_per_byte) const;
  // Confirmation target of a rate, -1 for "low fee"; absent without estimates.
  std::optional<int> fee_to_eta(int64_t fee_per_kb) const;
  static int eta_target(int slider_pos);
  static int64_t depth_target(int slider_pos);

  struct FeeSlider {
    int max_pos;
    int pos;
    std::optional<int64_t> fee_rate;
  };
  FeeSlider get_fee_slider(bool dyn, bool mempool) const;
  static int64_t static_fee(int index);
  // Position of the nearest static value (the lower one on a tie); throws
  // std::invalid_argument for an absent rate.
  static int static_fee_index(std::optional<int64_t> fee_per_kb);
  std::string get_fee_status() const;
  // (text, tooltip)
  std::pair<std::string, std::string> get_fee_text(int slider_pos, bool dyn, bool mempool,
                                                   std::optional<int64_t> fee_per_kb) const;
  static std::string depth_tooltip(std::optional<int64_t> depth);
  static std::string eta_tooltip(int blocks);
  int get_fee_level() const;
  int get_depth_level() const;
  bool is_dynfee() const;
  bool use_mempool_fees() const { return false; }
  bool has_fee_etas() const;
  bool has_fee_mempool() const;
  bool has_dynamic_fees_ready() const;

  // Fee estimate bookkeeping, fed by the network manager.
  void update_fee_estimates(int target, int64_t fee_per_kb);
  void requested_fee_estimates();
  bool is_fee_estimates_update_required() const;
  void set_mempool_fees(std::optional<FeeHistogram> histogram);
  std::optional<FeeHistogram> mempool_fees() const;
  // (target, rate) in the order the targets first arrived.
  std::vector<std::pair<int, int64_t>> fee_estimates() const;
  // When the estimate for `target` last arrived; absent when it never did.
  std::optional<std::chrono::system_clock::time_point> fee_estimate_updated_at(int target) const;

  // --- amounts in the configured unit ---
  std::string format_amount(const AmountArg &x, bool is_diff = false, bool whitespaces = false) const;
  std::string format_amount_and_units(const AmountArg &x) const;
  std::string format_fee_rate(const AmountArg &fee_per_kb) const;
  std::string get_base_unit() const;
  // Throws UnknownBaseUnit for a name not in the unit table.
  void set_base_unit(std::string_view unit);
  int get_decimal_point() const { return decimal_point_.load(); }
  int get_num_zeros() const { return num_zeros_.load(); }

  std::string get_video_device() const;
  // Server-side TLS context with ssl_certfile and ssl_keyfile, or null when either is
  // unset. Throws std::runtime_error when the files cannot be loaded.
  std::shared_ptr<ssl_ctx_st> get_ssl_context() const;
  // The certificate's subject common name, or absent when either file is unset.
  // Throws std::runtime_error when the files cannot be loaded or do not match.
  std::optional<std::string> get_ssl_domain() const;
  std::optional<NetAddress> get_netaddress(std::string_view key) const;
  static std::optional<NetAddress> parse_netaddress(std::string_view text);

  // Clock for the fee-request interval; tests replace it.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void set_clock(Clock clock);

 private:
  void upgrade();
  void upgrade_1_to_2();
  void upgrade_2_to_3();
  bool upgrade_step_needed(int min_version, int max_version) const;
  int config_version() const;
  void check_dependent_keys();
  std::optional<int64_t> get_int(std::string_view key) const;
  // Log lines gathered while the lock is held and written once it is released.
  class Notes {
   public:
    void info(std::string text) { lines_.emplace_back(LogLevel::Info, std::move(text)); }
    void warning(std::string text) { lines_.emplace_back(LogLevel::Warning, std::move(text)); }
    void emit();

   private:
    std::vector<std::pair<LogLevel, std::string>> lines_;
  };
  // These require lock_ to be held.
  bool store_locked(std::string_view key, json::Value value, bool save, Notes &notes);
  void save_locked(Notes &notes);
  void keep_unreadable_config(Notes &notes);
  std::chrono::system_clock::time_point now() const;

  mutable std::recursive_mutex lock_;
  json::Object cmdline_options_;
  json::Object user_config_;
  std::set<std::string, std::less<>> not_modifiable_keys_;
  std::filesystem::path path_;
  // Set when "config" exists but could not be read: it is kept aside before the
  // first save replaces it.
  bool unreadable_config_ = false;

  std::atomic<int> decimal_point_{8};
  std::atomic<int> num_zeros_{8};

  mutable std::mutex fee_mutex_;
  std::vector<std::pair<int, int64_t>> fee_estimates_;
  std::vector<std::pair<int, std::chrono::system_clock::time_point>> fee_estimates_last_updated_;
  std::chrono::system_clock::time_point last_time_fee_estimates_requested_{};
  std::optional<FeeHistogram> mempool_fees_;
  Clock clock_;
};

// The chain's data directory and the configured backup directory.
std::filesystem::path get_headers_dir(const SimpleConfig &config);
std::optional<std::filesystem::path> get_backup_dir(const SimpleConfig &config);

}  // namespace halvoren
