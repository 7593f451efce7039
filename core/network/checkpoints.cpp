/*
 * Converts checkpoint lists between JSON and Checkpoint records, loads a network's shipped list,
 * and writes a chain's list to a file. Entry i is [hash, target, headers] and covers the chunk
 * ending at height (i+1) × CHUNK_SIZE − 1. Parsing rejects the whole list at the first bad entry
 * with an invalid_argument naming that index. Loading turns such a failure into an empty list plus
 * a warning.
 */
#include "core/network/checkpoints.h"

#include <set>
#include <stdexcept>

#include "core/foundations/atomic_file.h"
#include "core/network/blockchain.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

std::invalid_argument bad_entry(size_t index, const std::string &why) {
  return std::invalid_argument("checkpoint " + std::to_string(index) + ": " + why);
}

// Only A to F are lowered, which is enough because is_hash256_str has already checked the string.
std::string lowercase(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Checkpoints checkpoints_from_json(const json::Value &value) {
  if (!value.is_array()) throw std::invalid_argument("checkpoints: not a list");
  Checkpoints out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const json::Value &entry = value.at(i);
    if (!entry.is_array() || entry.size() != 3) throw bad_entry(i, "not a list of hash, target and headers");
    Checkpoint cp;
    if (!entry.at(0).is_string() || !is_hash256_str(entry.at(0).as_string())) throw bad_entry(i, "bad hash");
    cp.hash = lowercase(entry.at(0).as_string());
    if (!entry.at(1).is_integer()) throw bad_entry(i, "target is not a whole number");
    // Read from the number's text, so a target too large for a machine integer keeps all its
    // digits.
    try {
      cp.target = from_decimal(entry.at(1).number_text());
    } catch (const std::invalid_argument &) {
      throw bad_entry(i, "target out of range");
    }
    const json::Value &headers = entry.at(2);
    if (!headers.is_array() || headers.size() > static_cast<size_t>(CHECKPOINT_HEADERS))
      throw bad_entry(i, "headers are not a list of at most 25");
    // Example, with chunks of 2016 headers: entry 0 ends at 2015 and entry 1 at 4031. Each
    // header's height must lie within DGW_PAST_BLOCKS below that end, and no height may repeat.
    const int64_t last = static_cast<int64_t>(i + 1) * CHUNK_SIZE - 1;
    std::set<int64_t> seen;
    for (const json::Value &pair : headers.as_array()) {
      if (!pair.is_array() || pair.size() != 2 || !pair.at(0).is_int() || !pair.at(1).is_string())
        throw bad_entry(i, "header is not [height, hex]");
      const int64_t height = pair.at(0).as_int();
      // Only the headers just below the chunk's end belong to it.
      if (height > last || height < last - DGW_PAST_BLOCKS || !seen.insert(height).second)
        throw bad_entry(i, "header height " + std::to_string(height) + " out of place");
      const std::string &hex = pair.at(1).as_string();
      if (hex.size() != 2 * HEADER_SIZE || !is_hex_str(hex)) throw bad_entry(i, "header is not 80 bytes of hex");
      // The length check above ensures raw holds exactly HEADER_SIZE bytes before they are copied
      // into the fixed-size header.
      const Bytes raw = bfh(hex);
      RawHeader header{};
      std::copy(raw.begin(), raw.end(), header.begin());
      cp.headers.emplace_back(static_cast<int>(height), header);
    }
    out.push_back(std::move(cp));
  }
  return out;
}

json::Value checkpoints_to_json(const Checkpoints &checkpoints) {
  json::Array out;
  out.reserve(checkpoints.size());
  for (const Checkpoint &cp : checkpoints) {
    json::Array headers;
    for (const auto &[height, raw] : cp.headers) headers.push_back(json::Array{height, bh2u(raw.data(), raw.size())});
    // The target is written as decimal integer text, the form from_decimal reads back in
    // checkpoints_from_json.
    out.push_back(json::Array{cp.hash, json::Value::integer_text(to_decimal(cp.target)), std::move(headers)});
  }
  return out;
}

Checkpoints load_network_checkpoints(const NetworkParams &params) {
  try {
    return checkpoints_from_json(params.CHECKPOINTS);
  } catch (const std::exception &e) {
    get_logger("blockchain").warning("ignoring the checkpoints of " + params.name + ": " + e.what());
    return {};
  }
}

void export_checkpoints(const Blockchain &chain, const std::filesystem::path &path) {
  json::DumpOptions options;
  options.indent = 4;
  // Written atomically with mode 0644 and a 4-space indent. A failed write leaves any earlier file
  // at the path as it was.
  write_file_atomically(path, json::dump(chain.get_checkpoints(), options), 0644);
}

}  // namespace halvoren
