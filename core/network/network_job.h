// A job bound to the network's main server: it starts its tasks on the main session,
// and starts them afresh (every field reset) whenever the main server changes. The
// tasks end with the session; a task failure ends the session too, as a fault of the
// server, and the job then starts again on the next main server.
//
// Jobs are owned by shared_ptr (their coroutines keep them alive). Create with
// std::make_shared, then start(). Everything but start() and stop() runs on the network's
// event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/logging.h"
#include "core/network/async_signal.h"
#include "core/network/network.h"
#include "core/network/task_group.h"

namespace halvoren {

// Thrown by a task that ends because its job has nothing more to do (its wallet went
// away): not a fault of the server.
class JobEnded : public std::runtime_error {
 public:
  JobEnded() : std::runtime_error("job ended") {}
};

class NetworkJobOnDefaultServer : public std::enable_shared_from_this<NetworkJobOnDefaultServer> {
 public:
  NetworkJobOnDefaultServer(Network &network, Logger logger);
  virtual ~NetworkJobOnDefaultServer();
  NetworkJobOnDefaultServer(const NetworkJobOnDefaultServer &) = delete;
  NetworkJobOnDefaultServer &operator=(const NetworkJobOnDefaultServer &) = delete;

  // Any thread: schedules the first start on the loop; from then on the job follows the
  // main server. Once only.
  void start();
  // Any thread: cancels the job's tasks and stops following the main server. Off the
  // loop it waits until they have ended, at most `wait`; on the loop it only asks.
  void stop(std::chrono::milliseconds wait = std::chrono::seconds(3));
  bool stopped() const { return stopped_; }

 protected:
  Network &network() const { return network_; }
  // The main session the job runs on now; throws GracefulDisconnect when it has none
  // or the session has ended.
  Interface &interface() const;
  ServerRequests &requests() const;
  // Starts a task in the job's current task group.
  void spawn(boost::asio::awaitable<void> task);

  // Forget the state of the last run (called on the loop before every start).
  virtual void reset() {}
  // Start the job's tasks with spawn() (called on the loop after reset()).
  virtual void start_tasks() = 0;
  // After the tasks of a run were cancelled (on the loop).
  virtual void on_tasks_cancelled() {}

  Logger logger_;

 private:
  boost::asio::awaitable<void> follow_main_server();
  boost::asio::awaitable<void> restart(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> end_with_session(std::shared_ptr<Interface> iface, std::shared_ptr<TaskGroup> group);
  void cancel_tasks();
  void on_task_error(const std::shared_ptr<Interface> &iface, std::exception_ptr error);

  Network &network_;
  std::shared_ptr<TaskGroup> group_;
  std::shared_ptr<Interface> interface_;
  std::unique_ptr<AsyncSignal> wake_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::promise<void> ended_;
  std::shared_future<void> ended_future_;
};

}  // namespace halvoren
