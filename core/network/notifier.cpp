/*
 * Keeps a map from address to notification URLs on the network's event loop and POSTs each new
 * status of a watched address to every URL for it. The public calls check the address on the
 * caller's thread, then post their change to the loop, so only the loop touches the map. main_task
 * adds every address already in the map, then each address that arrives on the queue that reset
 * recreates.
 */
#include "core/network/notifier.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "core/foundations/address.h"
#include "core/foundations/coroutine_frames.h"
#include "core/network/await_outcome.h"
#include "core/network/http_client.h"

namespace halvoren {

namespace asio = boost::asio;

Notifier::Notifier(Network &network) : SynchronizerBase(network, get_logger("notifier")) {}

Notifier::~Notifier() = default;

void Notifier::start_watching_addr(const std::string &address, const std::string &url) {
  if (!is_address(address)) throw HalvorenError("invalid bitcoin address " + address);
  // The weak pointer makes a change that runs after the notifier is gone do nothing.
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  asio::post(network().executor(), [weak, address, url]() {
    if (auto self = weak.lock()) {
      auto notifier = std::static_pointer_cast<Notifier>(self);
      std::vector<std::string> &urls = notifier->watched_addrs_[address];
      // Registering the same URL twice keeps one entry, so that URL gets one POST per status.
      if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
      // Before reset creates the queue, the map entry is enough, because main_task first adds
      // every address in the map.
      if (notifier->start_watching_queue_) notifier->start_watching_queue_->put({address, url});
    }
  });
}

void Notifier::stop_watching_addr(const std::string &address) {
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  asio::post(network().executor(), [weak, address]() {
    if (auto self = weak.lock()) std::static_pointer_cast<Notifier>(self)->watched_addrs_.erase(address);
  });
}

void Notifier::reset() {
  SynchronizerBase::reset();
  start_watching_queue_ = std::make_unique<AsyncQueue<std::pair<std::string, std::string>>>(network().executor());
}

asio::awaitable<void> Notifier::main_task() {
  for (const auto &[address, urls] : watched_addrs_) add_on_loop(address);
  AsyncQueue<std::pair<std::string, std::string>> *queue = start_watching_queue_.get();
  while (true) {
    std::optional<std::pair<std::string, std::string>> item = co_await queue->get();
    // An empty item ends the task. Only the address is used, since the URL is already in the map.
    if (!item) co_return;
    add_on_loop(item->first);
  }
}

asio::awaitable<void> Notifier::on_address_status(std::string address, std::optional<std::string> status) {
  const auto it = watched_addrs_.find(address);
  // A status for an address no longer watched is dropped, for example after stop_watching_addr
  // while its subscription remains.
  if (it == watched_addrs_.end()) co_return;
  logger_.info("new status for addr " + address);
  // Copied because posted start and stop changes can run during each co_await below and alter or
  // erase this entry.
  const std::vector<std::string> urls = it->second;
  json::Object record{{"address", address}, {"status", status ? json::Value(*status) : json::Value()}};
  const std::string body = json::dump(json::Value(std::move(record)), {.compact = true});
  for (const std::string &url : urls) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    request.content_type = "application/json";
    try {
      const HttpResponse response = co_await network().http(request);
      // An error status goes through the same catch as a transport error, so one failing URL is
      // logged and the rest still get their POST.
      if (response.status >= 400) throw HttpError("HTTP status " + std::to_string(response.status));
      logger_.info("Got Response for " + address);
    } catch (const std::exception &e) {
      if (is_cancellation(std::current_exception())) throw;
      logger_.info("notification for " + address + " failed: " + e.what());
    }
  }
}

}  // namespace halvoren
