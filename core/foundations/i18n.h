// Translation of user-visible texts through the gettext catalogue "halvoren"
// (locale/<lang>/LC_MESSAGES/halvoren.mo beside the program).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren {

// The text in the selected language; the text itself when no catalogue has it.
std::string tr(std::string_view text);

// Selects the language for the whole process ("" keeps the system default).
void set_language(std::string_view code);

// Uses the catalogue in this .mo file for the whole process; a missing or malformed
// file leaves every text untranslated. Returns whether any translation was read.
bool load_catalogue_file(const std::filesystem::path &path);

// (code, name) of every language the program offers, in menu order; names untranslated.
const std::vector<std::pair<std::string, std::string>> &languages();

}  // namespace halvoren
