/*
 * Runs a job's tasks on whatever session is currently the main one. start() spawns
 * follow_main_server on the network's loop, which polls the main interface; on a change, restart()
 * cancels and joins the old task group, resets the job, builds a new group and spawns
 * end_with_session beside the job's own tasks. A task error closes the session through
 * on_task_error, and the follower then picks up the next main server. stop() flags the job and
 * wakes the follower, which joins its last group and fulfils ended_.
 */
#include "core/network/network_job.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/foundations/coroutine_frames.h"
#include "core/network/await_outcome.h"
#include "core/network/network_errors.h"

namespace halvoren {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kFollowPoll = std::chrono::seconds(1);
constexpr auto kJoinWait = std::chrono::seconds(2);

// Keeps the job alive for as long as one of its coroutines runs.
asio::awaitable<void> holding(std::shared_ptr<NetworkJobOnDefaultServer> /*self*/, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

NetworkJobOnDefaultServer::NetworkJobOnDefaultServer(Network &network, Logger logger)
    : logger_(std::move(logger)), network_(network), ended_future_(ended_.get_future().share()) {}

NetworkJobOnDefaultServer::~NetworkJobOnDefaultServer() = default;

void NetworkJobOnDefaultServer::start() {
  // exchange turns a second start() into a no-op, even when two threads call it at once.
  if (started_.exchange(true)) return;
  asio::co_spawn(network_.executor(), holding(shared_from_this(), follow_main_server()), asio::detached);
}

void NetworkJobOnDefaultServer::stop(std::chrono::milliseconds wait) {
  if (!stopped_.exchange(true)) {
    // A weak pointer lets the posted work do nothing if the job is gone by the time the loop runs
    // it.
    std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
    asio::post(network_.executor(), [weak]() {
      if (auto self = weak.lock()) {
        // wake_ is created by the follower on the loop, so it may still be null; stopped_ is
        // already set, so the follower exits at its first check.
        if (self->wake_) self->wake_->pulse();
        self->cancel_tasks();
      }
    });
  }
  // On the loop thread blocking would keep the follower from ever fulfilling ended_; wait_for
  // gives up after `wait` even if the job has not ended.
  if (started_ && !network_.on_loop_thread()) ended_future_.wait_for(wait);
}

Interface &NetworkJobOnDefaultServer::interface() const {
  if (!interface_ || interface_->closing()) throw GracefulDisconnect("no main server session");
  return *interface_;
}

ServerRequests &NetworkJobOnDefaultServer::requests() const {
  ServerRequests *requests = interface().requests();
  if (!requests) throw GracefulDisconnect("no main server session");
  return *requests;
}

void NetworkJobOnDefaultServer::spawn(asio::awaitable<void> task) {
  if (group_) group_->spawn(holding(shared_from_this(), std::move(task)));
}

asio::awaitable<void> NetworkJobOnDefaultServer::follow_main_server() {
  wake_ = std::make_unique<AsyncSignal>(network_.executor());
  try {
    while (!stopped_) {
      std::shared_ptr<Interface> iface = network_.main_interface();
      // Without a (live) main session there is nothing to restart on: the tasks of the
      // last session end with it.
      if (iface && !iface->closing() && iface != interface_) co_await restart(iface);
      auto changed = network_.wait_default_server_changed(kFollowPoll);
      auto woken = wake_->wait(kFollowPoll);
      // Wakes on whichever comes first: a default server change, a pulse from stop(), or the
      // one-second poll.
      co_await (std::move(changed) || std::move(woken));
    }
  } catch (const std::exception &e) {
    if (!is_cancellation(std::current_exception())) logger_.error(std::string("job ended: ") + e.what());
  }
  cancel_tasks();
  if (std::shared_ptr<TaskGroup> group = group_) co_await group->join(kJoinWait);
  ended_.set_value();
}

asio::awaitable<void> NetworkJobOnDefaultServer::restart(std::shared_ptr<Interface> iface) {
  cancel_tasks();
  if (std::shared_ptr<TaskGroup> old = group_) co_await old->join(kJoinWait);
  // stop() may have arrived during the join; new tasks started now would outlive the stop.
  if (stopped_) co_return;
  interface_ = iface;
  reset();
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  // The handler captures iface, so a failure is laid on the session this group was made for, even
  // after interface_ has moved on.
  group_ = TaskGroup::create(network_.executor(), [weak, iface](std::exception_ptr error) {
    if (auto self = weak.lock()) self->on_task_error(iface, error);
  });
  spawn(end_with_session(iface, group_));
  start_tasks();
}

asio::awaitable<void> NetworkJobOnDefaultServer::end_with_session(std::shared_ptr<Interface> iface,
                                                                  std::shared_ptr<TaskGroup> group) {
  co_await iface->wait_closed();
  // Not from inside this task: the cancellation would reach the task that sends it.
  asio::post(network_.executor(), [group]() { group->cancel(); });
}

void NetworkJobOnDefaultServer::cancel_tasks() {
  if (!group_ || group_->cancelled()) return;
  group_->cancel();
  on_tasks_cancelled();
}

void NetworkJobOnDefaultServer::on_task_error(const std::shared_ptr<Interface> &iface, std::exception_ptr error) {
  if (is_cancellation(error)) return;
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const JobEnded &) {
    return;
  } catch (const GracefulDisconnect &e) {
    reason = e.what();
    logger_.log(e.log_level(), "disconnecting from " + iface->server().to_str() + ": " + reason);
  } catch (const std::exception &e) {
    reason = e.what();
    logger_.error("disconnecting from " + iface->server().to_str() + ": " + reason);
  } catch (...) {
    reason = "unknown error";
    logger_.error("disconnecting from " + iface->server().to_str() + ": unknown error");
  }
  // A job failing on a session is the server's fault: the network moves on.
  iface->close(reason);
}

}  // namespace halvoren
