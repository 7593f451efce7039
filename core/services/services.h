// Puts the services (exchange rates, the update check) where the shell finds them
// (shell_services.h). The program's entry calls it once, first thing.
#pragma once

namespace halvoren {

void install_services();

}  // namespace halvoren
