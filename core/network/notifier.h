// Watches addresses for the "notify" command: whenever the status of a watched address
// changes at the main server, POSTs {"address": ..., "status": ...} as JSON to each URL
// registered for it, through the network's proxy.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/network/synchronizer.h"

namespace halvoren {

class Notifier final : public SynchronizerBase {
 public:
  explicit Notifier(Network &network);
  ~Notifier() override;

  // Any thread. Throws HalvorenError "invalid bitcoin address {address}".
  void start_watching_addr(const std::string &address, const std::string &url);
  // Any thread. Forgets the address (its subscription stays until the next session).
  void stop_watching_addr(const std::string &address);

 protected:
  void reset() override;
  boost::asio::awaitable<void> main_task() override;
  boost::asio::awaitable<void> on_address_status(std::string address, std::optional<std::string> status) override;

 private:
  std::map<std::string, std::vector<std::string>> watched_addrs_;  // on the loop
  std::unique_ptr<AsyncQueue<std::pair<std::string, std::string>>> start_watching_queue_;
};

}  // namespace halvoren
