// Seed phrases of the program's own ("standard") kind, the text normal form used for
// them and for old seeds, the word lists, and seed-type detection.
#pragma once

#include "core/foundations/version.h"
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/keys/old_mnemonic.h"

namespace halvoren {

// Version prefix (hex) of the one seed type that can be created.
inline constexpr std::string_view SEED_PREFIX_STANDARD = SEED_PREFIX;

// NFKD, lower case, combining marks removed, whitespace runs collapsed to one blank
// (ends trimmed), then blanks between two CJK characters removed.
std::string normalize_text(std::string_view text);
// Code point in one of the CJK-like ranges that normalize_text joins without blanks.
bool is_cjk(char32_t c);
// NFKD alone (BIP39 uses it without the other steps).
std::string nfkd(std::string_view text);
// Splits at Unicode whitespace (the same definition normalize_text uses).
std::vector<std::string> split_whitespace(std::string_view text);

class Wordlist {
 public:
  // Throws std::runtime_error on a line with an inner blank.
  static Wordlist parse(std::string_view file_text);
  // Loaded once per process from program_dir()/wordlist/<filename> and kept.
  static std::shared_ptr<const Wordlist> from_file(const std::string &filename);
  explicit Wordlist(std::vector<std::string> words);

  size_t size() const { return words_.size(); }
  const std::string &operator[](size_t i) const { return words_.at(i); }
  const std::vector<std::string> &words() const { return words_; }
  std::optional<size_t> index_of(std::string_view word) const;
  bool contains(std::string_view word) const { return index_of(word).has_value(); }

 private:
  std::vector<std::string> words_;
  std::unordered_map<std::string, size_t> index_;
};

// File name for a language code ("en", "es", "ja", "pt", "zh"; anything else English).
std::string wordlist_filename(std::string_view lang);

class Mnemonic {
 public:
  // Bound to the list of `lang` (the first two letters count).
  explicit Mnemonic(std::string_view lang = "en");
  explicit Mnemonic(std::shared_ptr<const Wordlist> wordlist);

  const Wordlist &wordlist() const { return *wordlist_; }

  // A new phrase with the version prefix of `seed_type` (only "standard"). Throws
  // std::invalid_argument "unknown seed_type: {seed_type}" or on a number of bits
  // outside 1..1024.
  std::string make_seed(std::string_view seed_type = "standard", int num_bits = 132) const;
  // Number (big-endian bytes) to words in base n, least significant word first.
  std::string mnemonic_encode(const Bytes &number_be) const;
  // Back to a big-endian number without leading zero bytes; throws WordNotFound.
  Bytes mnemonic_decode(std::string_view phrase) const;
  // Words starting with the prefix, in list order.
  std::vector<std::string> get_suggestions(std::string_view prefix) const;

  // 64-byte master secret: PBKDF2-HMAC-SHA512, 2048 rounds, over the normalized phrase,
  // salt "halvoren" followed by the normalized passphrase.
  static Bytes mnemonic_to_seed(std::string_view phrase, std::string_view passphrase);

 private:
  std::shared_ptr<const Wordlist> wordlist_;
};

// seed_prefix(seed_type) lives with the program's version constants.

bool is_new_seed(std::string_view text, std::string_view prefix = SEED_PREFIX_STANDARD);
bool is_old_seed(std::string_view text);
// "old", "standard" or "" ("old" wins when both fit).
std::string seed_type(std::string_view text);
inline bool is_seed(std::string_view text) { return !seed_type(text).empty(); }

}  // namespace halvoren
