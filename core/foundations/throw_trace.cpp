#include "core/foundations/throw_trace.h"

#include <backtrace.h>  // libbacktrace, shipped with GCC
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>

#include "core/foundations/program_dir.h"

namespace halvoren {

namespace {

constexpr size_t kRecordFrames = 48;
constexpr size_t kRecordsPerThread = 16;
constexpr size_t kRetiredTables = 8;

std::atomic<bool> g_tracing{false};
std::atomic<uint64_t> g_sequence{0};

struct ThrowRecord {
  const void *object = nullptr;
  const std::type_info *type = nullptr;
  uint64_t sequence = 0;
  size_t count = 0;
  void *frames[kRecordFrames] = {};
};

// One thread's recent throws. Written by its thread, read by whichever thread reports.
struct ThrowTable {
  std::mutex mutex;
  ThrowRecord records[kRecordsPerThread];
  size_t next = 0;
};

// Every live thread's table, and the last few tables of threads that ended (their
// exceptions may still travel in an exception_ptr).
struct TableRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<ThrowTable>> live;
  std::deque<std::shared_ptr<ThrowTable>> retired;
};

TableRegistry &registry() {
  static TableRegistry *r = new TableRegistry();  // outlives every thread's holder
  return *r;
}

struct TableHolder {
  std::shared_ptr<ThrowTable> table;
  ~TableHolder() {
    if (!table) return;
    TableRegistry &r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.live, table);
    r.retired.push_back(std::move(table));
    while (r.retired.size() > kRetiredTables) r.retired.pop_front();
  }
};

thread_local TableHolder t_holder;
thread_local bool t_recording = false;

ThrowTable *this_thread_table() {
  if (!t_holder.table) {
    auto table = std::make_shared<ThrowTable>();
    TableRegistry &r = registry();
    std::lock_guard lock(r.mutex);
    r.live.push_back(table);
    t_holder.table = std::move(table);
  }
  return t_holder.table.get();
}

__attribute__((noinline)) void record_throw(const void *object, const std::type_info *type) noexcept {
  if (t_recording) return;  // a throw while recording (out of memory): keep going without
  t_recording = true;
  try {
    void *frames[kRecordFrames];
    // Skips this function and __cxa_throw: the first frame is the throwing function.
    const size_t count = collect_stack_unlocked(frames, kRecordFrames, 2);
    ThrowTable *table = this_thread_table();
    std::lock_guard lock(table->mutex);
    ThrowRecord &slot = table->records[table->next];
    table->next = (table->next + 1) % kRecordsPerThread;
    slot.object = object;
    slot.type = type;
    slot.sequence = ++g_sequence;
    slot.count = count;
    std::memcpy(slot.frames, frames, count * sizeof(void *));
  } catch (...) {
  }
  t_recording = false;
}

using CxaThrow = void (*)(void *, std::type_info *, void (*)(void *));

CxaThrow next_cxa_throw() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

// The address of the thrown object an exception_ptr holds (its only member in
// libstdc++), which is what __cxa_throw was given.
const void *thrown_object(const std::exception_ptr &e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void *));
  const void *object = nullptr;
  std::memcpy(&object, &e, sizeof object);
  return object;
}

void find_in(ThrowTable &table, const void *object, const std::type_info *type, ThrowRecord &best) {
  std::lock_guard lock(table.mutex);
  for (const ThrowRecord &r : table.records) {
    if (r.object != object || r.sequence <= best.sequence) continue;
    if (type && r.type && *r.type != *type) continue;
    best = r;
  }
}

}  // namespace

}  // namespace halvoren

// Every `throw` of the program (and of the C++ library, through the dynamic symbol
// table) comes here first. The definition in the executable is found before the C++
// library's and before a sanitizer's own wrapper, which the real call below reaches next.
namespace __cxxabiv1 {
extern "C" __attribute__((noreturn)) void __cxa_throw(void *object, std::type_info *type, void (*destroy)(void *)) {
  if (halvoren::g_tracing.load(std::memory_order_relaxed)) halvoren::record_throw(object, type);
  halvoren::CxaThrow next = halvoren::next_cxa_throw();
  if (!next) std::abort();
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace halvoren {

void set_throw_tracing(bool on) { g_tracing.store(on); }

bool throw_tracing() { return g_tracing.load(); }

std::vector<void *> throw_stack(const std::exception_ptr &e) {
  if (!e) return {};
  const void *object = thrown_object(e);
  const std::type_info *type = e.__cxa_exception_type();
  std::vector<std::shared_ptr<ThrowTable>> tables;
  {
    TableRegistry &r = registry();
    std::lock_guard lock(r.mutex);
    tables = r.live;
    tables.insert(tables.end(), r.retired.begin(), r.retired.end());
  }
  ThrowRecord best;
  for (const auto &table : tables) find_in(*table, object, type, best);
  if (best.sequence == 0) return {};
  return std::vector<void *>(best.frames, best.frames + best.count);
}

__attribute__((noinline)) size_t collect_stack_unlocked(void **out, size_t capacity, size_t skip) noexcept {
  if (capacity == 0) return 0;
  // The dump starts with this function and ends with a null entry, counted in its result.
  const size_t n = boost::stacktrace::safe_dump_to(skip + 1, out, capacity * sizeof(void *));
  return n == 0 ? 0 : n - 1;
}

__attribute__((noinline)) std::vector<void *> current_stack(size_t skip, size_t max_frames) {
  std::vector<void *> frames(max_frames + 1);
  frames.resize(collect_stack_unlocked(frames.data(), frames.size(), skip + 1));
  return frames;
}

namespace {

// The symbol reader: libbacktrace's state for this process, made once and used under a
// lock, and the source files already read.
struct Symbols {
  std::mutex mutex;
  backtrace_state *state = nullptr;
  std::map<std::string, std::shared_ptr<std::vector<std::string>>> sources;
};

void ignore_error(void *, const char *, int) {}

Symbols &symbols() {
  static Symbols *s = [] {
    auto *made = new Symbols();
    made->state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
    return made;
  }();
  return *s;
}

constexpr size_t kMaxSourceFiles = 64;
constexpr std::uintmax_t kMaxSourceSize = 4 * 1024 * 1024;

// The build names sources relative to its own folder, where the program is placed: a
// relative name is taken from there, so it does not depend on the working directory.
std::string source_path(const std::string &file) {
  if (file.empty() || std::filesystem::path(file).is_absolute()) return file;
  std::error_code ec;
  const std::filesystem::path beside = (program_dir() / file).lexically_normal();
  return std::filesystem::exists(beside, ec) ? beside.string() : file;
}

std::string source_line(Symbols &s, const std::string &file, int line) {
  if (file.empty() || line <= 0) return {};
  auto it = s.sources.find(file);
  if (it == s.sources.end()) {
    if (s.sources.size() >= kMaxSourceFiles) s.sources.erase(s.sources.begin());
    auto lines = std::make_shared<std::vector<std::string>>();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size <= kMaxSourceSize) {
      std::ifstream in(file);
      for (std::string text; std::getline(in, text);) lines->push_back(std::move(text));
    }
    it = s.sources.emplace(file, std::move(lines)).first;
  }
  const auto &lines = *it->second;
  if (static_cast<size_t>(line) > lines.size()) return {};
  const std::string &text = lines[static_cast<size_t>(line) - 1];
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

struct PcInfo {
  std::vector<ResolvedFrame> *out;
  void *address;
};

int on_pcinfo(void *data, uintptr_t, const char *file, int line, const char *function) {
  auto *info = static_cast<PcInfo *>(data);
  if (!file && !function) return 0;
  ResolvedFrame frame;
  frame.address = info->address;
  if (file) frame.file = file;
  frame.line = line;
  frame.function = function ? boost::core::demangle(function) : std::string("??");
  info->out->push_back(std::move(frame));
  return 0;
}

void on_syminfo(void *data, uintptr_t, const char *name, uintptr_t, uintptr_t) {
  if (name) *static_cast<std::string *>(data) = name;
}

}  // namespace

std::vector<ResolvedFrame> resolve_frames(const std::vector<void *> &frames) {
  std::vector<ResolvedFrame> out;
  Symbols &s = symbols();
  std::lock_guard lock(s.mutex);
  for (void *address : frames) {
    if (!address) continue;
    // A return address points after its call; look up the call itself.
    const uintptr_t pc = reinterpret_cast<uintptr_t>(address) - 1;
    const size_t before = out.size();
    if (s.state) {
      PcInfo info{&out, address};
      backtrace_pcinfo(s.state, pc, on_pcinfo, ignore_error, &info);
      // The debug information names functions briefly; the symbol table has the
      // qualified name of the function the code was inlined into (the last entry).
      std::string symbol;
      if (out.size() > before) backtrace_syminfo(s.state, pc, on_syminfo, ignore_error, &symbol);
      if (!symbol.empty()) out.back().function = boost::core::demangle(symbol.c_str());
    }
    if (out.size() == before) {
      ResolvedFrame frame;
      frame.address = address;
      std::string name;
      if (s.state) backtrace_syminfo(s.state, pc, on_syminfo, ignore_error, &name);
      Dl_info dl{};
      if (name.empty() && dladdr(address, &dl) && dl.dli_sname) name = dl.dli_sname;
      if (dladdr(address, &dl) && dl.dli_fname) frame.file = dl.dli_fname;
      frame.function = name.empty() ? std::string("??") : boost::core::demangle(name.c_str());
      out.push_back(std::move(frame));
    }
    for (size_t i = before; i < out.size(); ++i) {
      out[i].file = source_path(out[i].file);
      out[i].source = source_line(s, out[i].file, out[i].line);
    }
  }
  return out;
}

std::string exception_type_name(const std::exception_ptr &e) {
  if (!e) return "?";
  const std::type_info *type = e.__cxa_exception_type();
  return type ? boost::core::demangle(type->name()) : std::string("?");
}

}  // namespace halvoren
