// Reads the literal values a user may type for settings and options: numbers,
// quoted texts, lists, tuples, maps, True/False/None (also true/false/null). Only
// literals: nothing is ever evaluated. Fractional numbers stay exact decimals.
#pragma once

#include <optional>
#include <string_view>

#include "core/foundations/json.h"

namespace halvoren {

// The value, or nothing when the text is not one literal (or nests deeper than 100).
std::optional<json::Value> parse_literal(std::string_view text);

}  // namespace halvoren
