#include "core/keys/old_mnemonic.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "core/foundations/bytes.h"

namespace halvoren {

std::optional<size_t> old_word_index(std::string_view word) {
  static const std::unordered_map<std::string_view, size_t> index = [] {
    std::unordered_map<std::string_view, size_t> m;
    const auto &words = old_wordlist();
    for (size_t i = 0; i < words.size(); ++i) m.emplace(words[i], i);
    return m;
  }();
  auto it = index.find(word);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> mn_encode(std::string_view hex) {
  if (hex.size() % 8 != 0 || !is_hex_str(hex)) throw std::invalid_argument("old seed: hex length must be a multiple of 8");
  const uint64_t n = OLD_WORDLIST_SIZE;
  const auto &words = old_wordlist();
  std::vector<std::string> out;
  out.reserve(hex.size() / 8 * 3);
  for (size_t i = 0; i < hex.size(); i += 8) {
    uint64_t x = std::stoull(std::string(hex.substr(i, 8)), nullptr, 16);
    uint64_t w1 = x % n;
    uint64_t w2 = (x / n + w1) % n;
    uint64_t w3 = (x / n / n + w2) % n;
    out.emplace_back(words[w1]);
    out.emplace_back(words[w2]);
    out.emplace_back(words[w3]);
  }
  return out;
}

std::string mn_decode(const std::vector<std::string> &words) {
  const uint64_t n = OLD_WORDLIST_SIZE;
  std::string out;
  for (size_t i = 0; i + 3 <= words.size(); i += 3) {
    uint64_t w[3];
    for (int k = 0; k < 3; ++k) {
      auto pos = old_word_index(words[i + k]);
      if (!pos) throw WordNotFound("word not in the old word list");
      w[k] = *pos;
    }
    // Differences taken modulo n, never negative.
    uint64_t x = w[0] + n * ((w[1] + n - w[0]) % n) + n * n * ((w[2] + n - w[1]) % n);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(x));
    out += buf;
  }
  return out;
}

}  // namespace halvoren
