// Translation of user-visible texts through the gettext catalogue "halvoren"
// (locale/<lang>/LC_MESSAGES/halvoren.mo beside the program).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren {

// The text in the selected language; the text itself when no catalogue has it.
std::string tr(std::string_view text);

// Selects the language for the whole process ("" keeps the system default).
void set_language(std::string_view code);

// (code, name) of every language the program offers, in menu order; names untranslated.
const std::vector<std::pair<std::string, std::string>> &languages();

}  // namespace halvoren
