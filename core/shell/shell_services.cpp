#include "core/shell/shell_services.h"

#include <mutex>

namespace halvoren {

namespace {

std::mutex g_lock;

ShellServices &installed() {
  static ShellServices instance;
  return instance;
}

}  // namespace

void set_shell_services(ShellServices services) {
  std::lock_guard lock(g_lock);
  installed() = std::move(services);
}

ShellServices shell_services() {
  std::lock_guard lock(g_lock);
  return installed();
}

std::unique_ptr<FiatService> make_fiat_service(FiatServiceSetup setup) {
  const ShellServices services = shell_services();
  return services.make_fiat_service ? services.make_fiat_service(std::move(setup)) : nullptr;
}

}  // namespace halvoren
