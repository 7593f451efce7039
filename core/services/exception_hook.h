// The crash reporter: once the user opted in (`show_crash_reporter`), exceptions that
// nothing handled are reported to the crash-report server as JSON ("<url>/crash"),
// built on a thread of the reporter's own and posted without blocking the failing thread
// for long. At most one report is under way; exceptions while one is, are dropped. A
// report that cannot be delivered is stored owner-only in "<data dir>/crash_reports/".
//
// Wiring (by the owner of the wallets): call Exception_Hook::maybe_setup(config, type,
// send) each time a wallet is opened, with `send` going through the network's proxy
// (for example [network](HttpRequest r) { return network->http(std::move(r)); }); such
// a send runs on the event loop. Before that network goes away, call
// Exception_Hook::set_send({}) so later reports go straight out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/logging.h"
#include "core/network/http_client.h"
#include "core/services/crash_report.h"

namespace halvoren {

class SimpleConfig;

using CrashSend = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// The shipped default of `crash_report_url`: the report server shared by the product
// family, which does not take reports of this program's chains.
inline constexpr std::string_view kSharedCrashReportServer = "https://crashhub.halvoren.org";
inline constexpr std::string_view kDefaultIssueTracker = "https://github.com/zuno-project/halvoren-zuno/issues";
inline constexpr std::chrono::milliseconds kCrashReportTimeout = std::chrono::seconds(10);
inline constexpr size_t kCrashReplyMaxSize = 64 * 1024;

class Exception_Hook {
 public:
  struct Options {
    std::string report_url;            // the server's base URL; "/crash" is added
    std::string issue_tracker;         // named when a report could not be sent
    std::filesystem::path data_dir;    // reports are stored below it; empty: not stored
    CrashSend send{};                  // empty: straight HTTP
    std::chrono::milliseconds timeout = kCrashReportTimeout;
  };

  // Nothing when `show_crash_reporter` is false. Otherwise the first call installs the
  // process-wide hook as the handler of unhandled exceptions (and starts recording
  // throw sites); every call adds `wallet_type` (when not empty) to the types seen, and a
  // non-empty `send` replaces the hook's send function.
  static void maybe_setup(const SimpleConfig &config, std::string wallet_type, CrashSend send = {});
  // The installed hook, or null.
  static std::shared_ptr<Exception_Hook> instance();
  // Replaces the installed hook's send function (empty: straight HTTP); no-op without one.
  static void set_send(CrashSend send);
  // Removes the installed hook, waiting at most `wait` for a report under way.
  static void uninstall(std::chrono::milliseconds wait = std::chrono::seconds(15));

  // A hook that is not installed anywhere (the process-wide one is made the same way).
  explicit Exception_Hook(Options options);
  ~Exception_Hook();  // waits for a report under way
  Exception_Hook(const Exception_Hook &) = delete;
  Exception_Hook &operator=(const Exception_Hook &) = delete;

  // The handler: logs "exception caught by crash reporter" with the exception, then
  // starts a report unless one is under way. Never throws.
  void handle(std::exception_ptr e, std::string_view where) noexcept;
  // Waits until no report is under way; whether that happened within `wait`.
  bool wait_idle(std::chrono::milliseconds wait);

  void add_wallet_type(std::string type);
  std::set<std::string> wallet_types() const;
  void replace_send(CrashSend send);

  // Where reports that could not be sent are stored.
  std::filesystem::path reports_dir() const;

 private:
  void deliver(std::exception_ptr e, std::vector<void *> raw_stack);
  // Posts the report; the server's reply text. Throws on any failure.
  std::string post(const CrashReport &report);
  std::filesystem::path store(const CrashReport &report);

  Options options_;
  Logger log_;
  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;
  bool busy_ = false;
  std::set<std::string> wallet_types_;
  std::shared_ptr<const CrashSend> send_;
  std::thread worker_;
};

}  // namespace halvoren
