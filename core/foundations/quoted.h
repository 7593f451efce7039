// The one quoted form of texts in messages and labels: single quotes, with
// backslash, the quote and control characters escaped ('rent', 'it\'s').
#pragma once

#include <string>
#include <string_view>

namespace halvoren {

std::string quoted(std::string_view text);

}  // namespace halvoren
