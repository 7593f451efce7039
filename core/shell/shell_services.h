// What the shell uses of the services above it (exchange rates, the update check, the
// crash reporter) without including their headers: the program's entry installs them
// once, first thing. Unset members mean the program has no such service; the commands
// that need one say so.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/shell/fiat_service.h"

namespace halvoren {

class Network;
class NetworkConfig;
class SimpleConfig;

struct ShellServices {
  // A new exchange-rate service.
  std::function<std::unique_ptr<FiatService>(FiatServiceSetup)> make_fiat_service;
  // The update check: the version of the latest release, from a validly signed
  // announcement fetched through the network's proxy (straight without a network);
  // none when the check failed (it logs why).
  std::function<boost::asio::awaitable<std::optional<std::string>>(const NetworkConfig &, Network *)> latest_version;
  // Whether an announced version is newer than the running one.
  std::function<bool(const std::string &version)> is_newer;
  // The download page the user is sent to for a newer release.
  std::function<std::string(const NetworkConfig &)> download_page;
  // A wallet was opened: the crash reporter notes its type.
  std::function<void(const SimpleConfig &, const std::string &wallet_type)> wallet_opened;
  // The daemon's network is up (its pointer) or about to go (null): crash reports go
  // through its proxy while it is there.
  std::function<void(Network *)> network_changed;
  // The stack-trace dumper, writing `file` every few seconds; stopped before exit.
  std::function<void(const std::filesystem::path &file)> start_stack_traces;
  std::function<void()> stop_stack_traces;
};

void set_shell_services(ShellServices services);
// A copy, so that callers never race an installation.
ShellServices shell_services();

// shell_services().make_fiat_service(setup), or null.
std::unique_ptr<FiatService> make_fiat_service(FiatServiceSetup setup);

}  // namespace halvoren
