/*
 * Keeps the table of which currency codes each price service offers: reads it from its JSON file,
 * writes it back, rebuilds it by asking every service at once, and answers which codes or services
 * a table holds. The rebuild spawns one request per service, and each request writes into a shared
 * Gathering. The caller waits on the gathering's timer until the limit runs out or the last
 * request cancels it, then closes the gathering and cancels any request still running. The
 * process-wide copy is a function-local static, reached only under its mutex.
 */
#include "core/services/fx_currencies.h"

#include "core/foundations/coroutine_frames.h"

#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/atomic_file.h"
#include "core/foundations/json.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

std::mutex &table_mutex() {
  static std::mutex m;
  return m;
}

FxCurrencyMap &table() {
  static FxCurrencyMap t;
  return t;
}

// The answers of the services asked at once; shared with the requests, which may end
// after the caller stopped waiting.
struct Gathering {
  explicit Gathering(const asio::any_io_executor &executor) : timer(executor) {}
  std::map<std::string, std::vector<std::string>> answers;
  // Requests not yet finished; the one that brings this to zero cancels the timer.
  size_t remaining = 0;
  // Set once the caller stops waiting, so answers arriving after that are dropped instead of being
  // added while the result is copied.
  bool closed = false;
  asio::steady_timer timer;
  // A list rather than a vector, so each signal keeps its address while more are added; each
  // request's cancellation slot is bound to one of them.
  std::list<asio::cancellation_signal> signals;
};

asio::awaitable<void> ask_for_codes(std::shared_ptr<Gathering> gathering, std::string name, std::string base_url,
                                    FxGetJson get) {
  std::optional<std::vector<std::string>> codes;
  try {
    // An empty code asks for whatever the service lists by default; where a service's path embeds
    // the code, its reply is keyed by the empty code, and fx_offered_codes drops that key because
    // it is not three letters.
    const std::string any_currency;
    const FxRates rates = co_await fetch_fx_rates(name, base_url, any_currency, get);
    codes = fx_offered_codes(rates);
  } catch (...) {
    // an error, a time-out or the end of the wait: the service is left out
  }
  if (!gathering->closed && codes) gathering->answers[name] = std::move(*codes);
  // Every path reaches this decrement because all errors are swallowed above; a missed decrement
  // would keep the caller waiting until the full limit.
  if (--gathering->remaining == 0) gathering->timer.cancel();
}

}  // namespace

std::optional<FxCurrencyMap> read_fx_currencies(const std::filesystem::path &file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  std::string text;
  try {
    text = read_file(file, kMaxFxCurrenciesFile);
  } catch (const std::system_error &e) {
    throw FxReplyError("cannot read " + file.string() + ": " + e.what());
  }
  const std::optional<json::Value> doc = json::try_parse(text);
  if (!doc || !doc->is_object()) throw FxReplyError(file.string() + " is not a JSON object");
  FxCurrencyMap out;
  for (const auto &[name, codes] : doc->as_object()) {
    if (!codes.is_array()) throw FxReplyError(file.string() + ": the entry of " + name + " is not a list");
    // The entry is created before its codes are read, so a service listed with [] stays in the
    // table with no codes.
    std::vector<std::string> &list = out[name];
    for (const json::Value &code : codes.as_array()) {
      if (!code.is_string()) throw FxReplyError(file.string() + ": a code of " + name + " is not text");
      list.push_back(code.as_string());
    }
  }
  return out;
}

std::string dump_fx_currencies(const FxCurrencyMap &currencies) {
  json::Object doc;
  for (const auto &[name, codes] : currencies) {
    json::Array list;
    for (const std::string &code : codes) list.emplace_back(code);
    doc.set(name, std::move(list));
  }
  return json::dump(doc, {.indent = 4, .sort_keys = true});
}

bool fx_folder_is_writable(const std::filesystem::path &folder) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(folder, ec);
  if (ec || !std::filesystem::is_directory(status)) return false;
  using std::filesystem::perms;
  // The write bits are checked before access() because access() grants the superuser write access
  // to a folder that has no write bits.
  if ((status.permissions() & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none)
    return false;
  return ::access(folder.c_str(), W_OK) == 0;
}

std::vector<std::string> fx_offered_codes(const FxRates &rates) {
  std::vector<std::string> codes;
  for (const auto &[code, price] : rates)
    if (code.size() == 3) codes.push_back(code);
  return codes;  // the map keeps them sorted
}

asio::awaitable<FxCurrencyMap> query_fx_currencies(std::function<std::string(const std::string &)> base_url,
                                                   FxGetJson get, std::function<void(const std::string &)> print,
                                                   std::chrono::steady_clock::duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto gathering = std::make_shared<Gathering>(executor);
  // Set to the full count before any request is spawned, so it reaches zero only after the last
  // one has finished.
  gathering->remaining = fx_exchange_names().size();
  gathering->timer.expires_after(limit);
  for (const std::string &name : fx_exchange_names()) {
    asio::cancellation_signal &signal = gathering->signals.emplace_back();
    asio::co_spawn(executor, ask_for_codes(gathering, name, base_url(name), get),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  // With no services nothing would cancel the timer, so the wait is skipped instead of lasting the
  // whole limit.
  if (gathering->remaining > 0) {
    boost::system::error_code ec;
    // redirect_error turns the last request's cancellation of the timer into an error code instead
    // of an exception, so an early end returns normally.
    co_await gathering->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Closed before the signals fire, so requests that end because of the cancellation add nothing.
  gathering->closed = true;
  for (asio::cancellation_signal &signal : gathering->signals) signal.emit(asio::cancellation_type::terminal);
  FxCurrencyMap result = gathering->answers;
  for (const std::string &name : fx_exchange_names()) print(name + (result.count(name) ? " ok" : " error"));
  co_return result;
}

FxCurrencyMap fx_currency_table() {
  std::lock_guard lock(table_mutex());
  return table();
}

void set_fx_currency_table(FxCurrencyMap currencies) {
  std::lock_guard lock(table_mutex());
  table() = std::move(currencies);
}

std::vector<std::string> fx_currencies_offered(const FxCurrencyMap &currencies, bool history) {
  std::set<std::string> codes;
  for (const auto &[name, offered] : currencies) {
    if (history) {
      for (std::string &code : fx_history_ccys(name, currencies)) codes.insert(std::move(code));
    } else {
      codes.insert(offered.begin(), offered.end());
    }
  }
  return {codes.begin(), codes.end()};
}

std::vector<std::string> fx_exchanges_for(const FxCurrencyMap &currencies, std::string_view ccy, bool history) {
  std::vector<std::string> names;
  for (const auto &[name, offered] : currencies) {
    // With history the codes come from fx_history_ccys: CoinGecko's offered list for CoinGecko,
    // only USD for CoinCap. Names come out sorted because the map is.
    const std::vector<std::string> codes = history ? fx_history_ccys(name, currencies) : offered;
    if (std::find(codes.begin(), codes.end(), ccy) != codes.end()) names.push_back(name);
  }
  return names;
}

}  // namespace halvoren
