#include "core/foundations/version.h"

#include <charconv>
#include <stdexcept>

namespace halvoren {

namespace {
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view leading_non_letters(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && !is_ascii_letter(text[n])) ++n;
  return text.substr(0, n);
}
}  // namespace

std::string seed_prefix(std::string_view seed_type) {
  if (seed_type == "standard") return std::string(SEED_PREFIX);
  throw std::invalid_argument("unknown seed_type: " + std::string(seed_type));
}

bool is_release(std::string_view version) { return leading_non_letters(version).size() == version.size(); }

std::vector<long> versiontuple(std::string_view text) {
  std::string_view run = leading_non_letters(text);
  std::vector<long> out;
  size_t start = 0;
  while (true) {
    size_t dot = run.find('.', start);
    std::string_view part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    long value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size())
      throw std::invalid_argument("invalid version: " + std::string(text));
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace halvoren
