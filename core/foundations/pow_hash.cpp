#include "core/foundations/pow_hash.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <stdexcept>

namespace halvoren {

namespace {

using X11Fn = void (*)(const unsigned char *, unsigned char *);

constexpr const char *kLibName = "libx11hash.so";

std::mutex g_mutex;
std::atomic<X11Fn> g_fn{nullptr};

X11Fn open_symbol(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<X11Fn>(dlsym(handle, "x11_hash"));
  if (!fn) dlclose(handle);
  return fn;  // the handle stays open for the life of the process
}

std::string program_folder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool load_pow_hash_from(const std::string &path) {
  std::lock_guard lock(g_mutex);
  if (g_fn.load()) return true;
  X11Fn fn = open_symbol(path);
  if (fn) g_fn.store(fn);
  return fn != nullptr;
}

void load_pow_hash() {
  std::lock_guard lock(g_mutex);
  if (g_fn.load()) return;
  X11Fn fn = nullptr;
  const std::string dir = program_folder();
  if (!dir.empty()) fn = open_symbol(dir + "/" + kLibName);
  // A bare name goes through the loader's search path (the library directory).
  if (!fn) fn = open_symbol(kLibName);
  if (!fn) throw PowHashUnavailable();
  g_fn.store(fn);
}

Bytes PoWHash(const Bytes &header) {
  if (header.size() != 80)
    throw std::invalid_argument("PoWHash expects an 80-byte header, got " + std::to_string(header.size()));
  X11Fn fn = g_fn.load();
  if (!fn) {
    load_pow_hash();
    fn = g_fn.load();
  }
  Bytes out(32);
  fn(header.data(), out.data());
  return out;
}

}  // namespace halvoren
