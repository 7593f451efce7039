#include "core/shell/console.h"

#include <cstdio>

namespace halvoren {

namespace {
void write_line(std::FILE *f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void print_msg(std::string_view line) { write_line(stdout, line); }
void print_stderr(std::string_view line) { write_line(stderr, line); }

std::string json_encode(const json::Value &value) {
  json::DumpOptions options;
  options.indent = 4;
  options.sort_keys = true;
  options.fractions_as_text = true;
  return json::dump(value, options);
}

json::Value json_decode(std::string_view text) {
  if (auto v = json::try_parse(text)) return std::move(*v);
  return json::Value(text);
}

json::Value json_normalize(const json::Value &value) { return json_decode(json_encode(value)); }

}  // namespace halvoren
