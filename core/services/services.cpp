#include "core/services/services.h"

#include <memory>

#include "core/network/network.h"
#include "core/services/exception_hook.h"
#include "core/services/fx_http.h"
#include "core/services/fx_thread.h"
#include "core/services/stack_traces.h"
#include "core/services/update_check.h"
#include "core/shell/shell_services.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace {

// Through the network's proxy when there is a network, else straight.
HttpSend send_for(Network *network) {
  if (!network) return http_request;
  return [network](HttpRequest request) { return network->http(std::move(request)); };
}

// Rates may also go straight when the user bypasses a Tor proxy.
FxHttp fx_http_for(Network *network) {
  FxHttp http;
  http.send = send_for(network);
  if (network) http.proxy_is_tor = [network]() { return fx_proxy_is_tor(network->proxy_settings()); };
  return http;
}

boost::asio::awaitable<std::optional<std::string>> latest_version(const NetworkConfig &config, Network *network) {
  UpdateCheckSettings settings = update_check_settings(config);
  HttpSend send = send_for(network);
  co_return co_await fetch_latest_version(std::move(settings), std::move(send));
}

}  // namespace

void install_services() {
  ShellServices services;
  services.make_fiat_service = [](FiatServiceSetup setup) -> std::unique_ptr<FiatService> {
    FxSettings settings;
    settings.events = std::move(setup.events);
    return std::make_unique<FxThread>(*setup.config, fx_http_for(setup.network), std::move(settings));
  };
  services.latest_version = latest_version;
  services.is_newer = [](const std::string &version) { return is_newer(version); };
  services.download_page = [](const NetworkConfig &config) { return update_check_settings(config).download_page; };
  services.wallet_opened = [](const SimpleConfig &config, const std::string &wallet_type) {
    Exception_Hook::maybe_setup(config, wallet_type);
  };
  services.network_changed = [](Network *network) { Exception_Hook::set_send(network ? send_for(network) : CrashSend{}); };
  services.start_stack_traces = start_program_stack_traces;
  services.stop_stack_traces = stop_program_stack_traces;
  set_shell_services(std::move(services));
}

}  // namespace halvoren
