// The program's entry point: parses the command line, builds the configuration,
// selects the chain, starts the event loop and takes the gui, daemon or command road.
#pragma once

namespace halvoren {

// Never returns: exits the process with the program's status.
[[noreturn]] void run_program(int argc, char **argv);

}  // namespace halvoren
