#include "core/shell/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace halvoren {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::system_error(errno, std::generic_category(), what); }

// Whether `fd` is still the file at `path` (a stopping daemon may have deleted it after
// we opened it).
bool same_file(int fd, const std::filesystem::path &path) {
  struct stat a {}, b {};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<DaemonLock> DaemonLock::acquire(const std::filesystem::path &path) {
  // Bounded: each round loses only to a daemon that deleted the file meanwhile.
  for (int round = 0; round < 100; ++round) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("cannot open " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return std::nullopt;
      errno = error;
      fail("cannot lock " + path.string());
    }
    if (!same_file(fd, path)) {
      ::close(fd);
      continue;
    }
    // Whatever a dead daemon left here is stale.
    if (::ftruncate(fd, 0) != 0) {
      ::close(fd);
      fail("cannot truncate " + path.string());
    }
    return DaemonLock(path, fd);
  }
  errno = EAGAIN;
  fail("cannot take " + path.string());
}

DaemonLock::DaemonLock(DaemonLock &&other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

DaemonLock &DaemonLock::operator=(DaemonLock &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DaemonLock::~DaemonLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

void DaemonLock::write_address(const LockFileInfo &info) {
  const std::string line = format_lockfile(info);
  if (::ftruncate(fd_, 0) != 0) fail("cannot write " + path_.string());
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path_.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) fail("cannot write " + path_.string());
}

void DaemonLock::remove() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool daemon_lock_held(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace halvoren
