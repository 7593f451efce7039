// Console output and the JSON helpers of the command line.
#pragma once

#include <string>
#include <string_view>

#include "core/foundations/json.h"

namespace halvoren {

// One line on standard output / standard error, flushed.
void print_msg(std::string_view line);
void print_stderr(std::string_view line);

// Keys sorted, indent of 4, exact decimals written as their text ("1.5").
std::string json_encode(const json::Value &value);
// JSON text with fractional numbers as exact decimals; on any failure the text itself.
json::Value json_decode(std::string_view text);
json::Value json_normalize(const json::Value &value);

}  // namespace halvoren
