/*
 * Implements the process-wide crash reporter. handle() runs on the failing thread: it logs,
 * captures the stack and, under the mutex, starts one worker thread unless busy_ is set. deliver()
 * on that worker builds the report, posts it and stores it on failure, then clears busy_ and wakes
 * wait_idle(). post() sends through the installed send function on the event loop when that loop
 * runs, otherwise through a private io_context; either way it is bounded by the timeout plus two
 * seconds. maybe_setup() creates the single shared instance and registers it; uninstall() detaches
 * it and waits for a report under way.
 */
#include "core/services/exception_hook.h"

#include "core/foundations/coroutine_frames.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/foundations/atomic_file.h"
#include "core/foundations/paths.h"
#include "core/foundations/throw_trace.h"
#include "core/foundations/unhandled_exception.h"
#include "core/shell/event_loop.h"
#include "core/shell/simple_config.h"

namespace halvoren {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::mutex g_instance_mutex;
std::shared_ptr<Exception_Hook> g_instance;

// Holds the send function for as long as its coroutine runs, wherever that is.
asio::awaitable<HttpResponse> call_send(std::shared_ptr<const CrashSend> send, HttpRequest request) {
  // The shared_ptr is taken by value, so the coroutine frame keeps the send function alive even if
  // replace_send swaps it meanwhile.
  co_return co_await (*send)(std::move(request));
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string config_text(const SimpleConfig &config, std::string_view key) {
  // Falls back to the key's configured default; a value that is not a string gives an empty text.
  json::Value v = config.get(key, config_default(key));
  return v.is_string() ? v.as_string() : std::string();
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // A UTC stamp of the form year, month, day, dash, hour, minute, second, used in stored file
  // names.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string exception_text(const std::exception_ptr &e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

Exception_Hook::Exception_Hook(Options options)
    : options_(std::move(options)), log_(get_logger("exception_hook")) {
  // The send function lives behind a shared_ptr so post can copy the pointer under the lock and
  // call it outside.
  if (options_.send) send_ = std::make_shared<const CrashSend>(std::move(options_.send));
}

// worker_ is moved out under the lock and joined after releasing it. deliver locks mutex_ at its
// end, so joining while holding the lock could deadlock.
Exception_Hook::~Exception_Hook() {
  // A report under way ends by itself: its request has a time limit.
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Exception_Hook::handle(std::exception_ptr e, std::string_view where) noexcept {
  try {
    log_.error("exception caught by crash reporter: " + std::string(where) + ": " + exception_type_name(e) + ": " +
               scrub_secrets(exception_text(e)));
    // Prefers the stack recorded at the throw site, which is only available while throw tracing is
    // on.
    std::vector<void *> stack = throw_stack(e);
    if (stack.empty()) stack = current_stack();  // at least where it was caught
    std::lock_guard lock(mutex_);
    // Reports are never queued: while busy_ is set, later exceptions are only logged.
    if (busy_) {
      log_.info("a crash report is already under way; this exception is not reported");
      return;
    }
    // A finished worker must still be joined before worker_ is reassigned; assigning to a joinable
    // std::thread calls std::terminate.
    if (worker_.joinable()) worker_.join();  // the previous report's thread, already done
    busy_ = true;
    // If the thread cannot be created, busy_ is reset so a later exception can still be reported,
    // and the outer catch swallows the error.
    try {
      worker_ = std::thread([this, e, stack = std::move(stack)]() mutable { deliver(e, std::move(stack)); });
    } catch (...) {
      busy_ = false;
      throw;
    }
  } catch (...) {
    // Reporting must never add a failure of its own.
  }
}

bool Exception_Hook::wait_idle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns false when `wait` runs out with a report still under way.
  return idle_cv_.wait_for(lock, wait, [this] { return !busy_; });
}

void Exception_Hook::add_wallet_type(std::string type) {
  if (type.empty()) return;
  std::lock_guard lock(mutex_);
  wallet_types_.insert(std::move(type));
}

std::set<std::string> Exception_Hook::wallet_types() const {
  std::lock_guard lock(mutex_);
  return wallet_types_;
}

void Exception_Hook::replace_send(CrashSend send) {
  std::shared_ptr<const CrashSend> made;
  // The copy is made before taking the lock, keeping the critical section short.
  if (send) made = std::make_shared<const CrashSend>(std::move(send));
  std::lock_guard lock(mutex_);
  send_ = std::move(made);
}

fs::path Exception_Hook::reports_dir() const {
  return options_.data_dir.empty() ? fs::path() : options_.data_dir / "crash_reports";
}

void Exception_Hook::deliver(std::exception_ptr e, std::vector<void *> raw_stack) {
  // Thread names are limited to 15 characters; "CrashReporter" fits.
  pthread_setname_np(pthread_self(), "CrashReporter");
  try {
    const CrashReport report = make_crash_report(e, raw_stack, wallet_types());
    // Drops this thread's reference, so the exception object can be freed before the possibly long
    // post.
    e = nullptr;  // the exception object may go now
    try {
      const std::string reply = post(report);
      // The server reply is cut to 200 characters and scrubbed before it reaches the log.
      log_.info("crash report sent: " + scrub_secrets(reply.substr(0, 200)));
    } catch (const std::exception &failure) {
      log_.error(std::string("There was a problem with the automatic reporting: ") +
                 scrub_secrets(failure.what()).substr(0, 120));
      const fs::path stored = store(report);
      log_.error("Please report this issue manually: " + options_.issue_tracker +
                 (stored.empty() ? std::string() : " (the report is in " + stored.string() + ")"));
    }
  } catch (const std::exception &failure) {
    log_.error(std::string("crash report failed: ") + failure.what());
  } catch (...) {
    log_.error("crash report failed");
  }
  // Both catch blocks fall through to here, so busy_ is cleared on every path and waiters in
  // wait_idle are woken.
  std::lock_guard lock(mutex_);
  busy_ = false;
  idle_cv_.notify_all();
}

std::string Exception_Hook::post(const CrashReport &report) {
  const std::string base = without_trailing_slash(options_.report_url);
  // Trailing slashes are ignored on both sides, so "<shared server>/" also counts. With an empty
  // or shared URL the report is stored instead of posted.
  if (base.empty() || base == without_trailing_slash(std::string(kSharedCrashReportServer)))
    throw std::runtime_error("Missing report URL.");
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/crash";
  request.body = json::dump(report.to_json(), {.compact = true});
  request.content_type = "application/json";
  request.timeout = options_.timeout;
  request.max_body = kCrashReplyMaxSize;

  std::shared_ptr<const CrashSend> send;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied under the lock so a concurrent replace_send cannot change it mid-call.
    send = send_;
  }
  const auto limit = options_.timeout + std::chrono::seconds(2);
  HttpResponse response;
  if (send && event_loop().running()) {
    // The network's requests belong to the event loop.
    std::future<HttpResponse> f =
        asio::co_spawn(event_loop().context(), call_send(send, std::move(request)), asio::use_future);
    // On timeout this throws while the coroutine may still be running on the loop; its own copy of
    // the send function keeps it valid.
    if (f.wait_for(limit) != std::future_status::ready) throw HttpTimedOut();
    response = f.get();
  } else {
    // Without an event loop the request runs on a private io_context, driven by run_for for at
    // most `limit`.
    if (!send) send = std::make_shared<const CrashSend>(http_request);
    asio::io_context io;
    std::future<HttpResponse> f = asio::co_spawn(io, call_send(send, std::move(request)), asio::use_future);
    io.run_for(limit);
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw HttpTimedOut();
    response = f.get();
  }
  // Any status outside 200–299 is a failure, which makes deliver store the report.
  if (response.status < 200 || response.status >= 300)
    throw HttpError("HTTP error " + std::to_string(response.status), response.status);
  return response.body;
}

fs::path Exception_Hook::store(const CrashReport &report) {
  const fs::path dir = reports_dir();
  if (dir.empty()) return {};
  try {
    make_dir(dir);
    static std::atomic<unsigned> counter{0};
    const fs::path path =
        dir / ("crash-" + utc_stamp() + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".json");
    json::Value doc(report.to_json());
    // Written atomically with mode 0600, so only the owner can read a stored report.
    write_file_atomically(path, json::dump(doc, {.indent = 4, .sort_keys = true}) + "\n", 0600);
    return path;
  } catch (const std::exception &failure) {
    log_.error(std::string("the crash report could not be stored: ") + failure.what());
    return {};
  }
}

void Exception_Hook::maybe_setup(const SimpleConfig &config, std::string wallet_type, CrashSend send) {
  // Nothing happens unless the user opted in.
  if (!config.get("show_crash_reporter", false).truthy()) return;
  std::shared_ptr<Exception_Hook> hook;
  bool made = false;
  {
    std::lock_guard lock(g_instance_mutex);
    // Only the first call builds the hook; later calls reuse it, and their wallet type and send
    // function are applied to it.
    if (!g_instance) {
      Options options;
      options.report_url = config_text(config, "crash_report_url");
      options.issue_tracker = config_text(config, "issue_tracker_url");
      options.data_dir = config.path();
      g_instance = std::make_shared<Exception_Hook>(std::move(options));
      made = true;
    }
    hook = g_instance;
  }
  hook->add_wallet_type(std::move(wallet_type));
  if (send) hook->replace_send(std::move(send));
  // The handler is registered only once. Its report callback holds the hook itself, keeping it
  // alive while the handler is installed. flush holds a weak reference and does nothing once the
  // hook is gone.
  if (made) {
    set_throw_tracing(true);
    std::weak_ptr<Exception_Hook> weak = hook;
    UnhandledExceptionHandler handler;
    handler.report = [hook](std::exception_ptr e, std::string_view where) { hook->handle(std::move(e), where); };
    handler.flush = [weak](std::chrono::milliseconds wait) {
      if (auto h = weak.lock()) h->wait_idle(wait);
    };
    set_unhandled_exception_handler(std::move(handler));
  }
}

std::shared_ptr<Exception_Hook> Exception_Hook::instance() {
  std::lock_guard lock(g_instance_mutex);
  return g_instance;
}

void Exception_Hook::set_send(CrashSend send) {
  if (auto hook = instance()) hook->replace_send(std::move(send));
}

void Exception_Hook::uninstall(std::chrono::milliseconds wait) {
  std::shared_ptr<Exception_Hook> hook;
  {
    std::lock_guard lock(g_instance_mutex);
    hook = std::move(g_instance);
  }
  if (!hook) return;
  // The handler is removed before waiting, so no new report can start on this hook. The hook's
  // destructor joins the worker when the last reference goes.
  set_unhandled_exception_handler({});
  set_throw_tracing(false);
  hook->wait_idle(wait);
}

}  // namespace halvoren
