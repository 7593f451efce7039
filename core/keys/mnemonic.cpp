#include "core/keys/mnemonic.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/foundations/hash.h"
#include "core/foundations/secure_random.h"
#include "core/foundations/logging.h"
#include "core/foundations/program_dir.h"

namespace halvoren {

namespace {

using boost::multiprecision::cpp_int;

const Logger &logger() {
  static const Logger l = get_logger("mnemonic.Mnemonic");
  return l;
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString &s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString nfkd_icu(const icu::UnicodeString &s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2 *n = icu::Normalizer2::getNFKDInstance(err);
  if (U_FAILURE(err)) throw std::runtime_error("Unicode normalization is not available");
  icu::UnicodeString out = n->normalize(s, err);
  if (U_FAILURE(err)) throw std::runtime_error("Unicode normalization failed");
  return out;
}

// The whitespace of Python's str.split(): space separators and the characters whose
// bidirectional class is whitespace, paragraph or segment separator.
bool is_space(UChar32 c) {
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

std::u32string code_points(const icu::UnicodeString &s) {
  std::u32string out;
  out.reserve(static_cast<size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::string utf8_of(const std::u32string &cps) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32 *>(cps.data()),
                                                       static_cast<int32_t>(cps.size()));
  return from_icu(s);
}

std::vector<std::u32string> split_cps(const std::u32string &cps) {
  std::vector<std::u32string> parts;
  std::u32string cur;
  for (char32_t c : cps) {
    if (is_space(static_cast<UChar32>(c))) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

cpp_int to_int(const Bytes &be) {
  cpp_int i;
  if (!be.empty()) import_bits(i, be.begin(), be.end(), 8, true);
  return i;
}

Bytes to_bytes_be(const cpp_int &i) {
  Bytes out;
  if (i == 0) return out;
  export_bits(i, std::back_inserter(out), 8, true);
  return out;
}

std::string encode_int(const Wordlist &wl, cpp_int i) {
  const cpp_int n = wl.size();
  std::string out;
  while (i > 0) {
    size_t x = static_cast<size_t>(i % n);
    i /= n;
    if (!out.empty()) out += ' ';
    out += wl[x];
  }
  return out;
}

cpp_int decode_int(const Wordlist &wl, std::string_view phrase) {
  std::vector<std::string> words = split_whitespace(phrase);
  const cpp_int n = wl.size();
  cpp_int i = 0;
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    auto k = wl.index_of(*it);
    if (!k) throw WordNotFound("word not in the word list");
    i = i * n + *k;
  }
  return i;
}

Bytes pbkdf2_sha512(const std::string &password, const std::string &salt) {
  Bytes out(64);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), static_cast<int>(out.size()), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

}  // namespace

bool is_cjk(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x4E00, 0x9FFF},   {0x3400, 0x4DBF},   {0x20000, 0x2A6DF}, {0x2A700, 0x2B73F}, {0x2B740, 0x2B81F},
      {0xF900, 0xFAFF},   {0x2F800, 0x2FA1D}, {0x3190, 0x319F},   {0x2E80, 0x2EFF},   {0x2F00, 0x2FDF},
      {0x31C0, 0x31EF},   {0x2FF0, 0x2FFF},   {0xE0100, 0xE01EF}, {0x3100, 0x312F},   {0x31A0, 0x31BF},
      {0xFF00, 0xFFEF},   {0x3040, 0x309F},   {0x30A0, 0x30FF},   {0x31F0, 0x31FF},   {0x1B000, 0x1B0FF},
      {0xAC00, 0xD7AF},   {0x1100, 0x11FF},   {0xA960, 0xA97F},   {0xD7B0, 0xD7FF},   {0x3130, 0x318F},
      {0xA4D0, 0xA4FF},   {0x16F00, 0x16F9F}, {0xA000, 0xA48F},   {0xA490, 0xA4CF}};
  for (const auto &[lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

std::string nfkd(std::string_view text) { return from_icu(nfkd_icu(to_icu(text))); }

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> out;
  for (const auto &part : split_cps(code_points(to_icu(text)))) out.push_back(utf8_of(part));
  return out;
}

std::string normalize_text(std::string_view text) {
  icu::UnicodeString s = nfkd_icu(to_icu(text));
  s.toLower(icu::Locale::getRoot());
  std::u32string cps;
  for (char32_t c : code_points(s))
    if (u_getCombiningClass(static_cast<UChar32>(c)) == 0) cps.push_back(c);
  std::u32string joined;
  for (const auto &part : split_cps(cps)) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += part;
  }
  std::u32string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size(); ++i) {
    char32_t c = joined[i];
    if (c == U' ' && i > 0 && i + 1 < joined.size() && is_cjk(joined[i - 1]) && is_cjk(joined[i + 1])) continue;
    out.push_back(c);
  }
  return utf8_of(out);
}

Wordlist::Wordlist(std::vector<std::string> words) : words_(std::move(words)) {
  index_.reserve(words_.size());
  for (size_t i = 0; i < words_.size(); ++i) index_.emplace(words_[i], i);
}

std::optional<size_t> Wordlist::index_of(std::string_view word) const {
  auto it = index_.find(std::string(word));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

Wordlist Wordlist::parse(std::string_view file_text) {
  std::string text = nfkd(file_text);
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    size_t b = line.find_first_not_of(" \r\t\n");
    if (b == std::string::npos) continue;
    size_t e = line.find_last_not_of(" \r\t\n");
    line = line.substr(b, e - b + 1);
    if (line.find(' ') != std::string::npos) throw std::runtime_error("word list line has a blank inside: " + line);
    words.push_back(line);
  }
  return Wordlist(std::move(words));
}

std::shared_ptr<const Wordlist> Wordlist::from_file(const std::string &filename) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Wordlist>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(filename); it != cache.end()) return it->second;
  auto path = program_dir() / "wordlist" / filename;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read word list " + path.string());
  std::stringstream ss;
  ss << f.rdbuf();
  auto wl = std::make_shared<const Wordlist>(parse(ss.str()));
  cache.emplace(filename, wl);
  return wl;
}

std::string wordlist_filename(std::string_view lang) {
  std::string_view code = lang.substr(0, 2);
  if (code == "es") return "spanish.txt";
  if (code == "ja") return "japanese.txt";
  if (code == "pt") return "portuguese.txt";
  if (code == "zh") return "chinese_simplified.txt";
  return "english.txt";
}

Mnemonic::Mnemonic(std::string_view lang) {
  std::string code(lang.substr(0, 2));
  if (code.empty()) code = "en";
  logger().info("language " + code);
  wordlist_ = Wordlist::from_file(wordlist_filename(code));
  logger().info("wordlist has " + std::to_string(wordlist_->size()) + " words");
}

Mnemonic::Mnemonic(std::shared_ptr<const Wordlist> wordlist) : wordlist_(std::move(wordlist)) {}

std::string Mnemonic::mnemonic_encode(const Bytes &number_be) const { return encode_int(*wordlist_, to_int(number_be)); }

Bytes Mnemonic::mnemonic_decode(std::string_view phrase) const { return to_bytes_be(decode_int(*wordlist_, phrase)); }

std::vector<std::string> Mnemonic::get_suggestions(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto &w : wordlist_->words())
    if (w.starts_with(prefix)) out.push_back(w);
  return out;
}

std::string Mnemonic::make_seed(std::string_view seed_type, int num_bits) const {
  const std::string prefix = seed_prefix(seed_type);
  // Hostile callers (commands) could ask for absurd sizes; 1024 bits is far beyond need.
  if (num_bits < 1 || num_bits > 1024) throw std::invalid_argument("number of bits must be between 1 and 1024");
  const double bpw = std::log2(static_cast<double>(wordlist_->size()));
  const int bits = static_cast<int>(std::ceil(num_bits / bpw) * bpw);
  logger().info("make_seed. prefix: '" + prefix + "', entropy: " + std::to_string(bits) + " bits");

  const cpp_int floor = cpp_int(1) << std::max(0, bits - static_cast<int>(bpw));
  const size_t nbytes = static_cast<size_t>((bits + 7) / 8);
  cpp_int entropy = 0;
  while (entropy < floor) {
    Bytes raw = random_bytes(nbytes);
    raw[0] &= static_cast<uint8_t>(0xFF >> (nbytes * 8 - static_cast<size_t>(bits)));
    entropy = to_int(raw);
    wipe(raw);
  }
  std::string phrase;
  for (cpp_int nonce = 1;; ++nonce) {
    cpp_int i = entropy + nonce;
    wipe(phrase);
    phrase = encode_int(*wordlist_, i);
    if (decode_int(*wordlist_, phrase) != i) throw std::runtime_error("Cannot extract same entropy from mnemonic!");
    if (is_old_seed(phrase)) continue;
    if (is_new_seed(phrase, prefix)) break;
  }
  logger().info(std::to_string(split_whitespace(phrase).size()) + " words");
  return phrase;
}

Bytes Mnemonic::mnemonic_to_seed(std::string_view phrase, std::string_view passphrase) {
  std::string password = normalize_text(phrase);
  std::string salt = "halvoren" + normalize_text(passphrase);
  Bytes out = pbkdf2_sha512(password, salt);
  wipe(password);
  wipe(salt);
  return out;
}

bool is_new_seed(std::string_view text, std::string_view prefix) {
  std::string norm = normalize_text(text);
  Bytes digest = hmac_oneshot(to_bytes("Seed version"), to_bytes(norm), HashAlgo::sha512);
  wipe(norm);
  return bh2u(digest).starts_with(prefix);
}

bool is_old_seed(std::string_view text) {
  std::string norm = normalize_text(text);
  bool old = false;
  if (is_hex_str(norm) && !norm.empty()) {
    old = norm.size() == 32 || norm.size() == 64;
  } else {
    std::vector<std::string> words = split_whitespace(norm);
    if (words.size() == 12 || words.size() == 24) {
      try {
        std::string hex = mn_decode(words);
        wipe(hex);
        old = true;
      } catch (const WordNotFound &) {
        old = false;
      }
    }
    for (auto &w : words) wipe(w);
  }
  wipe(norm);
  return old;
}

std::string seed_type(std::string_view text) {
  if (is_old_seed(text)) return "old";
  if (is_new_seed(text, SEED_PREFIX_STANDARD)) return "standard";
  return "";
}

}  // namespace halvoren
