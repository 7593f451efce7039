// Questions asked on the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Writes the prompt to standard error and reads one line from standard input, without
// echo when `echo` is false (and standard input is a terminal). Nothing at end of input.
std::optional<std::string> prompt_line(std::string_view prompt, bool echo = true);

}  // namespace halvoren
