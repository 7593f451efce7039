// Where the program's own files are: the folder of the running executable, with the
// data folders (chaindata, wordlist, locale) beside it.
#pragma once

#include <filesystem>

namespace halvoren {

// Folder of the running executable (resolved once).
const std::filesystem::path &program_dir();

}  // namespace halvoren
