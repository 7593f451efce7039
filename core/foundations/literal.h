// Reads the literal values a user may type for settings and options: numbers,
// quoted texts, lists, tuples, maps, True/False/None (also true/false/null). Only
// literals: nothing is ever evaluated. Fractional numbers stay exact decimals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/json.h"

namespace halvoren {

// The value, or nothing when the text is not one literal (or nests deeper than 100).
std::optional<json::Value> parse_literal(std::string_view text);

// The same reader for the oldest wallet files, which hold maps whose keys JSON cannot
// always name. Keys that are numbers become their decimal text, True/False/None keys
// "true"/"false"/"null"; an entry whose key is anything else (a tuple, a list) is dropped,
// and a top-level map entry that is such an entry or holds one anywhere in its value is
// left out whole, and its key listed in `skipped` (a text key as it reads, another key in
// its written form).
struct LenientLiteral {
  json::Value value;
  std::vector<std::string> skipped;
};
std::optional<LenientLiteral> parse_literal_lenient(std::string_view text);

}  // namespace halvoren
