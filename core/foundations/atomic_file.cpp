#include "core/foundations/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace halvoren {

namespace {

std::mutex hook_mutex;
std::function<void(const std::filesystem::path &)> before_rename_hook;

[[noreturn]] void throw_errno(int err, const std::string &what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close() can report a delayed write error, so it is checked on the success path.
  int release_and_close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const std::string &name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write " + name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void fsync_directory(const std::filesystem::path &dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot open directory " + dir.string());
  // Some file systems cannot flush a directory; the rename itself has happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
    throw_errno(errno, "cannot flush directory " + dir.string());
}

}  // namespace

void write_file_atomically(const std::filesystem::path &link_or_path, std::string_view data, mode_t mode) {
  // A user who keeps the file elsewhere behind a symbolic link keeps the link: the
  // file it points to is replaced instead.
  std::filesystem::path path = link_or_path;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    path = std::filesystem::weakly_canonical(path, ec);
    if (ec) throw std::system_error(ec, "cannot resolve " + link_or_path.string());
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemp creates the file 0600 with O_EXCL: no other user can ever open it.
  Fd fd(::mkostemp(buf.data(), O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot create a temporary file beside " + path.string());
  const std::filesystem::path tmp(buf.data());
  try {
    // Set the final mode before any byte is written (exact, whatever the umask).
    if (::fchmod(fd.get(), mode) != 0) throw_errno(errno, "cannot set the mode of " + tmp.string());
    write_all(fd.get(), data, tmp.string());
    if (::fsync(fd.get()) != 0) throw_errno(errno, "cannot flush " + tmp.string());
    if (fd.release_and_close() != 0) throw_errno(errno, "cannot close " + tmp.string());
    {
      std::lock_guard<std::mutex> guard(hook_mutex);
      if (before_rename_hook) before_rename_hook(tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(errno, "cannot replace " + path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  fsync_directory(dir);
}

std::string read_file(const std::filesystem::path &path, size_t max_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, "cannot open " + path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "cannot read " + path.string());
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "cannot read " + path.string());
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_size)
    throw_errno(EFBIG, path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  std::string out;
  out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // The file grew since fstat (or reports no size): keep going up to the limit.
      if (out.size() > max_size) throw_errno(EFBIG, path.string() + " is larger than " + std::to_string(max_size) + " bytes");
      out.resize(std::min(out.size() * 2, max_size == SIZE_MAX ? SIZE_MAX : max_size + 1));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path.string());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_size) throw_errno(EFBIG, path.string() + " is larger than " + std::to_string(max_size) + " bytes");
  out.resize(used);
  return out;
}

namespace test_hooks {
void set_before_rename_hook(std::function<void(const std::filesystem::path &)> hook) {
  std::lock_guard<std::mutex> guard(hook_mutex);
  before_rename_hook = std::move(hook);
}
}  // namespace test_hooks

}  // namespace halvoren
