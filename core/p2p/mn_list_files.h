// The masternode list's two files in the chain's data directory, gzip-compressed JSON
// with an indent of 4, written atomically:
//   "recent_protx_list.gz": heights, entries and quorums (serializations as hex) with
//     their hashes;
//   "protx_info.gz": registration hash -> detail object from the index server.
// Readers never trust the file: entries are re-parsed and re-hashed, and anything
// malformed makes the whole file count as absent.
#pragma once

#include <filesystem>
#include <string>

#include "core/foundations/json.h"
#include "core/p2p/mn_list_state.h"

namespace halvoren {

inline constexpr const char *RECENT_PROTX_LIST_FILE = "recent_protx_list.gz";
inline constexpr const char *PROTX_INFO_FILE = "protx_info.gz";
// Inflated size refused beyond this (a list of 100,000 entries is far below it).
inline constexpr size_t MN_LIST_FILE_LIMIT = 256u << 20;

json::Value mn_list_to_json(const MNListState &state);
// std::runtime_error (SerializationError, json::JsonError) on anything malformed,
// including a stored hash that does not match its entry.
MNListState mn_list_from_json(const json::Value &value);

// Throw std::runtime_error / std::system_error on failure.
void write_mn_list_file(const std::filesystem::path &path, const MNListState &state);
MNListState read_mn_list_file(const std::filesystem::path &path);
void write_protx_info_file(const std::filesystem::path &path, const json::Value &details);
// An object of objects.
json::Value read_protx_info_file(const std::filesystem::path &path);

}  // namespace halvoren
