// Legacy ("old") seeds: 32 or 64 hexadecimal characters, or 12 or 24 words of a fixed
// 1626-word table, three words for every 32 bits.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/errors.h"

namespace halvoren {

inline constexpr size_t OLD_WORDLIST_SIZE = 1626;

// A word that is not in the list it was looked up in.
class WordNotFound : public BitcoinException {
 public:
  using BitcoinException::BitcoinException;
};

const std::array<std::string_view, OLD_WORDLIST_SIZE> &old_wordlist();
// Position of a word in the old table.
std::optional<size_t> old_word_index(std::string_view word);

// Hex (length a multiple of 8) to old words; throws std::invalid_argument otherwise.
std::vector<std::string> mn_encode(std::string_view hex);
// Old words (in groups of three; a trailing incomplete group is ignored) to lowercase
// hex, at least 8 digits per group. Throws WordNotFound.
std::string mn_decode(const std::vector<std::string> &words);

}  // namespace halvoren
