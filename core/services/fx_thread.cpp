/*
 * Runs the exchange-rate service. The constructor loads the settings, the currency table and the
 * cached history. run() lends the object a timer and a signal through RunScope and then drives two
 * loops side by side: quote_loop sleeps on the timer, which trigger_update cancels from any thread
 * through Wake, and then refreshes the current quotes; history_loop works through a queue that
 * get_historical_rates fills. Each network or disk result is paired with the exchange_generation_
 * read before the work began and is dropped when set_exchange has changed it meanwhile. The Tor
 * answer for the proxy is cached the same way against proxy_generation_. The readers answer from
 * memory under mutex_.
 */
#include "core/services/fx_thread.h"

#include "core/foundations/coroutine_frames.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/foundations/atomic_file.h"
#include "core/foundations/program_dir.h"
#include "core/network/async_signal.h"
#include "core/network/await_outcome.h"
#include "core/services/fx_currencies.h"
#include "core/services/fx_dates.h"
#include "core/services/fx_format.h"
#include "core/services/fx_history_cache.h"

namespace halvoren {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDefaultCurrency = "USD";
// The number of mivs in one coin; get_fiat_status_text divides it by ten for each decimal place
// that the unit lacks.
constexpr int64_t kCoin = 100'000'000;
// A history is fetched again after a day; it is only asked for when it is wanted.
constexpr std::chrono::hours kHistoryIdle{24};
// How far back a missing history entry is filled in with the current price: the
// services publish a day's price only after it ended.
constexpr int64_t kSpotDays = 2;

// Removes every trailing slash, so "…/api//" ends as "…/api" and callers can append a path that
// starts with a slash.
std::string no_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Ends the calling coroutine when its cancellation was asked for: timer waits here have
// their errors redirected, so a cancelled wait returns like a woken one.
asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Any cancellation type other than none throws operation_aborted, so a cancelled loop unwinds as
  // an exception instead of going round again.
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

// The update signal: raised from any thread, waited for on the loop.
struct FxThread::Wake {
  // Guards every field of Wake, both in trigger_update and in the handler it posts to the loop.
  std::mutex mutex;
  // Starts raised, so the first wait_for_update returns at once and the first quotes are fetched
  // without waiting a full poll interval.
  bool raised = true;
  // Set only while run() runs; without it, trigger_update only raises the flag.
  std::optional<asio::any_io_executor> executor;
  // Points at the local timer of run(), and is null when run() is not running.
  asio::steady_timer *timer = nullptr;
};

// What run() lends the rest of the service while it runs.
struct FxThread::RunScope {
  RunScope(FxThread &fx, const asio::any_io_executor &executor, asio::steady_timer &timer, AsyncSignal &signal)
      : fx_(fx) {
    // Everything is published under the wake mutex, so trigger_update sees the executor and the
    // timer together or sees neither.
    std::lock_guard lock(fx_.wake_->mutex);
    fx_.wake_->executor = executor;
    fx_.wake_->timer = &timer;
    fx_.history_signal_ = &signal;
  }
  // Runs when run() ends, whether by cancellation or by error. Afterwards trigger_update stops
  // posting and get_historical_rates stops queueing, and codes that were queued or pending are
  // dropped because no loop remains to fetch them.
  ~RunScope() {
    std::lock_guard lock(fx_.wake_->mutex);
    fx_.wake_->executor.reset();
    fx_.wake_->timer = nullptr;
    fx_.history_signal_ = nullptr;
    fx_.history_queue_.clear();
    fx_.history_pending_.clear();
  }
  RunScope(const RunScope &) = delete;
  RunScope &operator=(const RunScope &) = delete;

 private:
  FxThread &fx_;
};

FxThread::FxThread(NetworkConfig &config, FxHttp http, FxSettings settings)
    : config_(config),
      http_(std::move(http)),
      settings_(std::move(settings)),
      logger_(get_logger("exchange_rate")),
      wake_(std::make_shared<Wake>()) {
  // An empty folder setting means the "chaindata" folder beside the program, and it must be
  // settled before currencies_file_ is derived from it.
  if (settings_.currencies_dir.empty()) settings_.currencies_dir = program_dir() / "chaindata";
  currencies_file_ = settings_.currencies_dir / kFxCurrenciesFile;
  cache_dir_ = fx_cache_dir(config_.data_dir());
  // ccy_ must be set before set_exchange, which reads it to load the cached history of that
  // currency.
  ccy_ = config_text(config_, "currency").value_or(std::string(kDefaultCurrency));
  load_currencies();
  set_exchange(config_exchange());
}

FxThread::~FxThread() = default;

int64_t FxThread::now() const {
  // An injected clock replaces the system clock; both give Unix seconds.
  if (settings_.now) return settings_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string FxThread::base_url(const std::string &exchange) const {
  // The per-service URL setting overrides the service's default, and trailing slashes are stripped
  // either way.
  return no_trailing_slash(config_text(config_, fx_url_setting(exchange)).value_or(fx_default_url(exchange)));
}

std::vector<std::string> FxThread::history_ccys() const {
  std::lock_guard lock(mutex_);
  return fx_history_ccys(exchange_, currencies_);
}

void FxThread::emit(const std::string &event) const {
  // Events carry an empty payload, and without a sink nothing is sent.
  if (settings_.events) settings_.events(event, {});
}

// ---- settings ----

bool FxThread::is_enabled() const { return config_flag(config_, "use_exchange_rate", false); }

void FxThread::set_enabled(bool enabled) {
  config_.set_key("use_exchange_rate", enabled, true);
  // Raising the signal makes quote_loop act at once instead of waiting for the next poll.
  trigger_update();
}

std::string FxThread::get_currency() const {
  std::lock_guard lock(mutex_);
  return ccy_;
}

void FxThread::set_currency(const std::string &code) {
  {
    std::lock_guard lock(mutex_);
    // ccy_ changes before the config write, so a later on_setting_changed("currency") carrying the
    // same code finds it equal and does nothing.
    ccy_ = code;
  }
  config_.set_key("currency", code, true);
  trigger_update();
  emit("on_quotes");
}

std::string FxThread::config_exchange() const {
  return config_text(config_, "use_exchange").value_or(std::string(kDefaultFxExchange));
}

std::string FxThread::exchange_name() const {
  std::lock_guard lock(mutex_);
  return exchange_;
}

void FxThread::set_exchange(const std::string &requested) {
  // An unknown name selects the default, and the config is rewritten only when it differs, so a
  // bad stored name gets replaced by the default.
  const std::string name = is_fx_exchange(requested) ? requested : std::string(kDefaultFxExchange);
  logger_.info("using exchange " + name);
  if (config_exchange() != name) config_.set_key("use_exchange", name, true);
  std::string code;
  {
    std::lock_guard lock(mutex_);
    exchange_ = name;
    // The generation is bumped and the old quotes and history are cleared in one locked step, so
    // results of requests already in flight for the old service are discarded when they arrive.
    ++exchange_generation_;
    quotes_.clear();
    history_.clear();
    code = ccy_;
  }
  trigger_update();
  // Reads the cached history of the current currency from disk on the calling thread, without
  // waiting for run().
  read_historical_rates(code);
}

std::optional<bool> FxThread::get_history_config(bool allow_none) const {
  // Passing allow_none tells an unset setting apart from false.
  if (allow_none && config_.get("history_rates").is_null()) return std::nullopt;
  return config_flag(config_, "history_rates", false);
}

void FxThread::set_history_config(bool enabled) { config_.set_key("history_rates", enabled, true); }

bool FxThread::get_history_capital_gains_config() const {
  return config_flag(config_, "history_rates_capital_gains", false);
}

void FxThread::set_history_capital_gains_config(bool enabled) {
  config_.set_key("history_rates_capital_gains", enabled, true);
}

bool FxThread::get_fiat_address_config() const { return config_flag(config_, "fiat_address", false); }

void FxThread::set_fiat_address_config(bool enabled) { config_.set_key("fiat_address", enabled, true); }

bool FxThread::show_history() const {
  // Without allow_none the optional always holds a value, so dereferencing it is fine.
  if (!is_enabled() || !*get_history_config()) return false;
  const std::vector<std::string> codes = history_ccys();
  return std::find(codes.begin(), codes.end(), get_currency()) != codes.end();
}

// ---- signals ----

void FxThread::trigger_update() {
  std::lock_guard lock(wake_->mutex);
  // The flag is kept even when run() is not running, so the next wait_for_update still sees the
  // raise.
  wake_->raised = true;
  if (!wake_->executor) return;  // run() sees the flag when it starts
  // The timer is cancelled on the loop's executor. The handler holds its own shared_ptr to Wake
  // and checks timer again, because run() may have ended before the handler ran.
  asio::post(*wake_->executor, [wake = wake_] {
    std::lock_guard inner(wake->mutex);
    if (wake->timer) wake->timer->cancel();
  });
}

void FxThread::on_setting_changed(const std::string &key) {
  if (key == "currency") {
    const std::string code = config_text(config_, "currency").value_or(std::string(kDefaultCurrency));
    // Compared first, so a notification that repeats the current code triggers no update and no
    // event.
    if (code != get_currency()) set_currency(code);
  } else if (key == "use_exchange") {
    if (config_exchange() != exchange_name()) set_exchange(config_exchange());
  } else if (key == "use_exchange_rate" || key == "history_rates" || key.starts_with("fx_url_")) {
    trigger_update();
  }
}

void FxThread::on_proxy_set() {
  {
    std::lock_guard lock(mutex_);
    // Forgets the cached Tor answer, and the new generation stops a detection still running for
    // the old proxy from storing its result.
    proxy_is_tor_.reset();
    ++proxy_generation_;
  }
  trigger_update();
}

// ---- fetching ----

asio::awaitable<FxSend> FxThread::choose_sender() {
  // The direct sender is considered only when a detector exists and fiat_bypass_tor is set;
  // otherwise every request goes through the proxy sender.
  if (!http_.proxy_is_tor || !config_flag(config_, "fiat_bypass_tor", false)) co_return http_.send;
  std::optional<bool> tor;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    tor = proxy_is_tor_;
    generation = proxy_generation_;
  }
  if (!tor) {
    // Detection runs without the lock. Its answer is used for this request either way, but it is
    // cached only when the proxy has not changed meanwhile.
    const bool detected = co_await http_.proxy_is_tor();
    tor = detected;
    std::lock_guard lock(mutex_);
    if (generation == proxy_generation_) proxy_is_tor_ = detected;
  }
  co_return *tor ? http_.direct : http_.send;
}

asio::awaitable<json::Value> FxThread::get_json(std::string url, size_t max_size) {
  FxSend send = co_await choose_sender();
  co_return co_await fx_get_json(std::move(send), std::move(url), max_size, settings_.request_timeout);
}

FxGetJson FxThread::json_getter() {
  // The getter captures this, so it must not outlive the service.
  return [this](std::string url, size_t max_size) { return get_json(std::move(url), max_size); };
}

// ---- currencies.json ----

void FxThread::load_currencies() {
  std::optional<FxCurrencyMap> table;
  try {
    table = read_fx_currencies(currencies_file_);
  } catch (const FxReplyError &e) {
    // A malformed file is logged and then handled like a missing one.
    logger_.warning(std::string("ignoring currencies.json: ") + e.what());
  }
  // currencies_ready_ stays false, which makes run() rebuild the table before its loops start.
  if (!table) return;  // run() rebuilds it
  // The table is also installed process-wide, which is where the static get_currencies and
  // get_exchanges_by_ccy read it.
  set_fx_currency_table(*table);
  std::lock_guard lock(mutex_);
  currencies_ = std::move(*table);
  currencies_ready_ = true;
}

asio::awaitable<void> FxThread::rebuild_currencies() {
  std::function<void(const std::string &)> print = settings_.print;
  // Without a print callback, progress lines go to standard output.
  if (!print) print = [](const std::string &line) { std::cout << line << std::endl; };
  print("cannot find currencies.json. will regenerate it now.");
  auto url_of = [this](const std::string &name) { return base_url(name); };
  FxGetJson get = json_getter();
  const FxCurrencyMap table = co_await query_fx_currencies(url_of, get, print, settings_.currencies_limit);
  // The file is written only to a writable folder, and a failed write is just logged; the table is
  // used in memory either way.
  if (fx_folder_is_writable(settings_.currencies_dir)) {
    try {
      write_file_atomically(currencies_file_, dump_fx_currencies(table) + "\n", 0644);
    } catch (const std::system_error &e) {
      logger_.warning(std::string("cannot write currencies.json: ") + e.what());
    }
  } else {
    logger_.info("the program folder is read-only: keeping the currency list in memory");
  }
  set_fx_currency_table(table);
  {
    std::lock_guard lock(mutex_);
    currencies_ = table;
    currencies_ready_ = true;
  }
}

FxCurrencyMap FxThread::currencies() const {
  std::lock_guard lock(mutex_);
  return currencies_;
}

std::vector<std::string> FxThread::get_currencies(bool history) {
  // Reads the process-wide table, not this object's currencies_.
  return fx_currencies_offered(fx_currency_table(), history);
}

std::vector<std::string> FxThread::get_exchanges_by_ccy(std::string_view code, bool history) {
  return fx_exchanges_for(fx_currency_table(), code, history);
}

// ---- the job ----

asio::awaitable<void> FxThread::run() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The timer and the signal are locals of run(), lent to the object through RunScope and gone
  // when run() returns.
  asio::steady_timer timer(executor);
  AsyncSignal history_signal(executor);
  RunScope scope(*this, executor, timer, history_signal);
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = currencies_ready_;
  }
  if (!ready) co_await rebuild_currencies();
  // Both loops run concurrently; if one throws, the other is cancelled, and cancelling run()
  // reaches both.
  co_await (quote_loop(timer) && history_loop(history_signal));
}

asio::awaitable<bool> FxThread::wait_for_update(asio::steady_timer &timer) {
  {
    std::lock_guard lock(wake_->mutex);
    // The flag is checked and the timer armed under the wake mutex, so a raise either shows up
    // here or its posted cancel finds the timer already armed.
    if (wake_->raised) {
      wake_->raised = false;
      co_return true;
    }
    timer.expires_after(settings_.poll_interval);
  }
  boost::system::error_code ec;
  // redirect_error turns both expiry and a cancel from trigger_update into a normal return; a real
  // cancellation of the coroutine is then told apart by throw_if_cancelled.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await throw_if_cancelled();
  std::lock_guard lock(wake_->mutex);
  // True when woken by trigger_update, false when the poll interval simply ran out.
  const bool raised = wake_->raised;
  wake_->raised = false;
  co_return raised;
}

asio::awaitable<void> FxThread::quote_loop(asio::steady_timer &timer) {
  for (;;) {
    const bool signalled = co_await wait_for_update(timer);
    // The history is checked only after a signal, while the quotes are refreshed on every turn
    // when enabled.
    if (signalled && is_enabled() && show_history()) get_historical_rates(get_currency());
    if (is_enabled()) co_await update_quotes();
  }
}

asio::awaitable<void> FxThread::update_quotes() {
  std::string code, exchange;
  uint64_t generation = 0;
  {
    // The currency, the service and the generation are copied under the lock so the request itself
    // runs unlocked.
    std::lock_guard lock(mutex_);
    code = ccy_;
    exchange = exchange_;
    generation = exchange_generation_;
  }
  logger_.info("getting fx quotes for " + code);
  FxRates rates;
  std::exception_ptr error;
  try {
    const std::string url = base_url(exchange);
    FxGetJson get = json_getter();
    rates = co_await fetch_fx_rates(exchange, url, code, get);
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation goes on up to run(), while any other failure is logged and leaves the quotes
  // empty, so exchange_rate() reads NaN.
  if (error && is_cancellation(error)) std::rethrow_exception(error);
  if (error) {
    logger_.info("failed fx quotes: " + error_text(error));
    rates.clear();
  } else {
    logger_.info("received fx quotes");
  }
  {
    std::lock_guard lock(mutex_);
    // Stored only if the service did not change during the request, yet "on_quotes" is sent in
    // both cases.
    if (generation == exchange_generation_) quotes_ = std::move(rates);
  }
  emit("on_quotes");
}

// ---- histories ----

std::optional<FxHistory> FxThread::read_historical_rates(const std::string &code) {
  std::string exchange;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    exchange = exchange_;
    generation = exchange_generation_;
  }
  std::optional<FxHistory> history;
  try {
    history = read_fx_history_file(fx_history_file(cache_dir_, exchange, code));
  } catch (const FxReplyError &) {
    // fx_history_file throws for a code that cannot be a file name, and that counts as no cached
    // history.
    return std::nullopt;  // a code that names no file
  }
  if (!history) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // Dropped if set_exchange ran while the file was being read.
    if (generation != exchange_generation_) return std::nullopt;
    history_[code] = *history;
  }
  emit("on_history");
  return history;
}

void FxThread::get_historical_rates(const std::string &code) {
  const std::vector<std::string> codes = history_ccys();
  // A currency the service keeps no history for is ignored.
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) return;
  std::optional<FxHistory> history;
  {
    std::lock_guard lock(mutex_);
    const auto it = history_.find(code);
    if (it != history_.end()) history = it->second;
  }
  if (!history) history = read_historical_rates(code);
  // Fresh means fetched within kFxHistoryMaxAge: with time 1000, now() 80000 is still fresh, but
  // now() 90000 gives a threshold of 3600, which is past 1000, so a fetch is queued.
  if (history && history->time >= now() - kFxHistoryMaxAge) return;
  // The pending set keeps a code that is queued or being fetched from being queued twice, and
  // outside run() the missing signal means nothing is queued.
  if (!history_signal_ || !history_pending_.insert(code).second) return;
  history_queue_.push_back(code);
  history_signal_->pulse();
}

asio::awaitable<void> FxThread::history_loop(AsyncSignal &signal) {
  for (;;) {
    while (history_queue_.empty()) {
      // A timeout only leads back to the empty check, and each wake first checks for cancellation.
      co_await signal.wait(kHistoryIdle);
      co_await throw_if_cancelled();
    }
    const std::string code = history_queue_.front();
    history_queue_.erase(history_queue_.begin());
    co_await fetch_history(code);
    // The code stays pending until its fetch finishes, so requests that arrive during the fetch
    // add nothing.
    history_pending_.erase(code);
  }
}

asio::awaitable<void> FxThread::fetch_history(std::string code) {
  std::string exchange;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    exchange = exchange_;
    generation = exchange_generation_;
  }
  logger_.info("requesting fx history for " + code);
  FxDailyRates rates;
  std::exception_ptr error;
  try {
    const std::string url = base_url(exchange);
    FxGetJson get = json_getter();
    rates = co_await fetch_fx_history(exchange, url, code, get);
  } catch (...) {
    error = std::current_exception();
  }
  // As in update_quotes, cancellation is rethrown, while other failures are logged and leave the
  // old history in place.
  if (error && is_cancellation(error)) std::rethrow_exception(error);
  if (error) {
    logger_.info("failed fx history: " + error_text(error));
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // Checked before the disk write and again before the store, since set_exchange may run on
    // another thread in between.
    if (generation != exchange_generation_) co_return;  // another service was chosen meanwhile
  }
  try {
    write_fx_history_file(fx_history_file(cache_dir_, exchange, code), rates);
  } catch (const std::exception &e) {
    logger_.warning(std::string("cannot write the fx history cache: ") + e.what());
  }
  {
    std::lock_guard lock(mutex_);
    if (generation != exchange_generation_) co_return;
    // The stamp is now(), which matches what the file's modification time will give when the
    // history is read back later.
    history_[code] = FxHistory{std::move(rates), now()};
  }
  logger_.info("received fx history for " + code);
  emit("on_history");
}

FxRates FxThread::quotes() const {
  std::lock_guard lock(mutex_);
  return quotes_;
}

std::optional<FxHistory> FxThread::history(const std::string &code) const {
  std::lock_guard lock(mutex_);
  const auto it = history_.find(code);
  if (it == history_.end()) return std::nullopt;
  return it->second;
}

// ---- values and texts ----

Decimal FxThread::exchange_rate() const {
  // NaN when disabled, even if quotes are held.
  if (!is_enabled()) return Decimal::nan();
  std::lock_guard lock(mutex_);
  const auto it = quotes_.find(ccy_);
  return it == quotes_.end() ? Decimal::nan() : it->second;
}

int FxThread::ccy_precision() const { return fx_ccy_precision(get_currency()); }

std::string FxThread::format_amount(std::optional<int64_t> mivs) const {
  const Decimal rate = exchange_rate();
  return rate.is_nan() ? std::string() : value_str(mivs, rate);
}

std::string FxThread::format_amount_and_units(std::optional<int64_t> mivs) const {
  const Decimal rate = exchange_rate();
  return rate.is_nan() ? std::string() : value_str(mivs, rate) + " " + get_currency();
}

std::string FxThread::get_fiat_status_text([[maybe_unused]] int64_t mivs, std::string_view unit_name,
                                           int decimal_point) const {
  const Decimal rate = exchange_rate();
  if (rate.is_nan()) return "  (No FX rate available)";
  // decimal_point 8 leaves one coin (100000000 mivs), and 5 gives shift 3 and 100000 mivs; the
  // clamp holds shift between 0 and 8, so the unit is never less than one miv.
  const int shift = std::clamp(8 - decimal_point, 0, 8);
  int64_t unit = kCoin;
  for (int i = 0; i < shift; ++i) unit /= 10;
  return " 1 " + std::string(unit_name) + "~" + value_str(unit, rate) + " " + get_currency();
}

Decimal FxThread::fiat_value(std::optional<int64_t> mivs, const Decimal &rate) const {
  if (!mivs) return Decimal::nan();
  return halvoren::fiat_value(*mivs, rate);
}

std::string FxThread::value_str(std::optional<int64_t> mivs, const Decimal &rate) const {
  return format_fiat(fiat_value(mivs, rate));
}

std::string FxThread::format_fiat(const Decimal &value) const {
  // NaN, from a missing amount or a missing rate, is shown as "No data".
  if (value.is_nan()) return "No data";
  return ccy_amount_str(value, true);
}

std::string FxThread::ccy_amount_str(const Decimal &amount, bool commas) const {
  return fx_amount_text(amount, ccy_precision(), commas);
}

std::string FxThread::remove_thousands_separator(std::string_view text) const {
  return fx_remove_thousands_separator(text);
}

Decimal FxThread::history_rate(const std::string &date) const {
  if (date.empty()) return Decimal::nan();
  std::optional<int64_t> today;
  try {
    // If local_date throws, today stays empty and the spot fallback below is never taken.
    today = fx_day_number(local_date(now()));
  } catch (const std::invalid_argument &) {
    // a clock no calendar holds: no day is recent
  }
  std::lock_guard lock(mutex_);
  const auto history = history_.find(ccy_);
  if (history != history_.end()) {
    // A dated price in the history of the current currency comes before any fallback.
    const auto rate = history->second.rates.find(date);
    if (rate != history->second.rates.end()) return rate->second;
  }
  const std::optional<int64_t> day = fx_day_number(date);
  // With today as day 100, day 98 gives 2, which is within kSpotDays, so the current quote is
  // used; day 97 gives NaN.
  if (day && today && *today - *day <= kSpotDays) {
    // The flag is set even when no quote exists, and nothing here clears it again.
    history_used_spot_ = true;
    const auto quote = quotes_.find(ccy_);
    return quote == quotes_.end() ? Decimal::nan() : quote->second;
  }
  return Decimal::nan();
}

Decimal FxThread::historical_value(std::optional<int64_t> mivs, const std::string &date) const {
  return fiat_value(mivs, history_rate(date));
}

std::string FxThread::historical_value_str(std::optional<int64_t> mivs, const std::string &date) const {
  return format_fiat(historical_value(mivs, date));
}

}  // namespace halvoren
