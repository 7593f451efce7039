// Whole-file reads and crash-safe whole-file writes for the wallet and configuration
// files. Those files hold secrets, so they are owner-only from the moment they exist.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvoren {

// Replaces `path` with `data` so that a reader (or a crash) sees either the old file
// or the complete new one, never a mix: a temporary file with a unique name beside
// `path`, created with `mode` (never wider), is written and flushed, renamed over
// `path`, and the directory is flushed. On failure the temporary file is removed, the
// old file is untouched, and std::system_error is thrown. When `path` is a symbolic
// link, the file it points to is replaced and the link kept.
void write_file_atomically(const std::filesystem::path &path, std::string_view data, mode_t mode = 0600);

// The whole content of `path`. Throws std::system_error (errc::file_too_large when the
// file holds more than `max_size` bytes, so a hostile file cannot exhaust memory).
std::string read_file(const std::filesystem::path &path, size_t max_size);

namespace test_hooks {
// Called with the temporary file's path after it was written and flushed, just before
// the rename; a hook that throws simulates a failure at the last moment. Pass an empty
// function to remove it.
void set_before_rename_hook(std::function<void(const std::filesystem::path &)> hook);
}  // namespace test_hooks

}  // namespace halvoren
