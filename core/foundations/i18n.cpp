#include "core/foundations/i18n.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/foundations/program_dir.h"

namespace halvoren {

// Catalogues are GNU message-object (.mo) files. They are read here directly rather
// than through the C library, whose lookup depends on system locales being installed.
namespace {

using Catalogue = std::unordered_map<std::string, std::string>;

uint32_t read_u32(const std::string &data, size_t offset, bool swap) {
  uint32_t v;
  std::memcpy(&v, data.data() + offset, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// Returns an empty catalogue for a missing or malformed file.
Catalogue load_mo(const std::filesystem::path &path) {
  Catalogue out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 28 || data.size() > (64u << 20)) return out;
  uint32_t magic;
  std::memcpy(&magic, data.data(), 4);
  bool swap;
  if (magic == 0x950412de) swap = false;
  else if (magic == 0xde120495) swap = true;
  else return out;
  uint32_t count = read_u32(data, 8, swap);
  uint32_t orig_table = read_u32(data, 12, swap);
  uint32_t trans_table = read_u32(data, 16, swap);
  auto table_ok = [&](uint32_t table) {
    return table <= data.size() && count <= (data.size() - table) / 8;
  };
  if (!table_ok(orig_table) || !table_ok(trans_table)) return out;
  auto entry = [&](uint32_t table, uint32_t i, std::string *text) {
    uint32_t len = read_u32(data, table + 8 * i, swap);
    uint32_t off = read_u32(data, table + 8 * i + 4, swap);
    if (off > data.size() || len > data.size() - off) return false;
    text->assign(data, off, len);
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    std::string orig, trans;
    if (!entry(orig_table, i, &orig) || !entry(trans_table, i, &trans)) return {};
    if (orig.empty()) continue;  // the header entry
    // Plural forms: the singular is the key, the first form the text.
    size_t nul = orig.find('\0');
    if (nul != std::string::npos) orig.resize(nul);
    nul = trans.find('\0');
    if (nul != std::string::npos) trans.resize(nul);
    out.emplace(std::move(orig), std::move(trans));
  }
  return out;
}

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<const Catalogue> catalogue;
};

State &state() {
  static State *s = new State();
  return *s;
}

}  // namespace

std::string tr(std::string_view text) {
  State &s = state();
  std::shared_ptr<const Catalogue> cat;
  {
    std::shared_lock lock(s.mutex);
    cat = s.catalogue;
  }
  if (cat) {
    auto it = cat->find(std::string(text));
    if (it != cat->end() && !it->second.empty()) return it->second;
  }
  return std::string(text);
}

bool load_catalogue_file(const std::filesystem::path &path) {
  auto cat = std::make_shared<const Catalogue>(load_mo(path));
  bool any = !cat->empty();
  State &s = state();
  std::unique_lock lock(s.mutex);
  s.catalogue = std::move(cat);
  return any;
}

void set_language(std::string_view code) {
  if (code.empty()) return;
  // Only names of the language table reach the file system.
  bool known = false;
  for (const auto &[c, name] : languages()) known |= c == code;
  if (!known) return;
  load_catalogue_file(program_dir() / "locale" / std::string(code) / "LC_MESSAGES" / "halvoren.mo");
}

const std::vector<std::pair<std::string, std::string>> &languages() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"", "Default"}, {"ar_SA", "Arabic"}, {"bg_BG", "Bulgarian"}, {"cs_CZ", "Czech"},
      {"da_DK", "Danish"}, {"de_DE", "German"}, {"el_GR", "Greek"}, {"eo_UY", "Esperanto"},
      {"en_UK", "English"}, {"es_ES", "Spanish"}, {"fa_IR", "Persian"}, {"fil_PH", "Filipino"},
      {"fr_FR", "French"}, {"hu_HU", "Hungarian"}, {"hy_AM", "Armenian"}, {"id_ID", "Indonesian"},
      {"it_IT", "Italian"}, {"ja_JP", "Japanese"}, {"ky_KG", "Kyrgyz"}, {"lv_LV", "Latvian"},
      {"nb_NO", "Norwegian Bokmal"}, {"nl_NL", "Dutch"}, {"pl_PL", "Polish"}, {"pt_BR", "Brasilian"},
      {"pt_PT", "Portuguese"}, {"ro_RO", "Romanian"}, {"ru_RU", "Russian"}, {"sk_SK", "Slovak"},
      {"sl_SI", "Slovenian"}, {"sv_SE", "Swedish"}, {"ta_IN", "Tamil"}, {"th_TH", "Thai"},
      {"tr_TR", "Turkish"}, {"uk_UA", "Ukrainian"}, {"vi_VN", "Vietnamese"}, {"zh_CN", "Chinese Simplified"},
      {"zh_TW", "Chinese Traditional"},
  };
  return table;
}

}  // namespace halvoren
