// The daemon's lock file ("daemon" in the chain's data directory): created by the daemon
// that starts, filled with its RPC address once it listens, deleted when it stops. The
// daemon holds an exclusive advisory lock (flock) on the file for its whole life, so a
// file that nobody holds is stale whatever it says, and a starting daemon's still empty
// file is never taken for stale.
#pragma once

#include <filesystem>
#include <optional>

#include "core/shell/daemon_client.h"

namespace halvoren {

class DaemonLock {
 public:
  // Creates or takes over the lock file at `path` (owner read-write, others read). No
  // value when another process holds it: a daemon runs or is starting. Throws
  // std::system_error when the file cannot be opened.
  static std::optional<DaemonLock> acquire(const std::filesystem::path &path);

  DaemonLock(DaemonLock &&other) noexcept;
  DaemonLock &operator=(DaemonLock &&other) noexcept;
  DaemonLock(const DaemonLock &) = delete;
  ~DaemonLock();  // releases the lock; the file stays

  // Replaces the file's content with the address line, flushed.
  void write_address(const LockFileInfo &info);
  // Deletes the file, then releases the lock.
  void remove();
  const std::filesystem::path &path() const { return path_; }

 private:
  DaemonLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether a process holds the lock of the file at `path` (false when there is no file).
bool daemon_lock_held(const std::filesystem::path &path);

}  // namespace halvoren
