// gzip streams: reading a compressed file with a size limit, and compressing text for a
// file of our own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Decompressed contents of a gzip file; nothing when it is missing, not a complete gzip
// stream, or inflates past `limit`.
std::optional<std::string> read_gzip_file(const std::filesystem::path &path, size_t limit);

// `data` as one gzip stream (default compression level). std::runtime_error when zlib fails.
std::string gzip_compress(std::string_view data);

}  // namespace halvoren
