// The program's command-line parser: global, wallet and network options, and one
// sub-command for gui, daemon and each command of the command table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/shell/arg_parser.h"

namespace halvoren {

std::unique_ptr<ArgParser> make_cli_parser();

// "gui", "daemon" and every command name.
std::vector<std::string> subcommand_names();

}  // namespace halvoren
