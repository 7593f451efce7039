// Where exceptions come from: while enabled, every `throw` records the raw return
// addresses of the throwing thread's stack (the C++ run time's __cxa_throw is wrapped
// here), so an exception that nothing handled can be reported with the stack of its
// throw site rather than of the place that caught it. Off by default: the normal program
// pays one relaxed atomic load per throw.
//
// Also here: taking the current thread's raw stack, and turning raw addresses into
// file, line, function and source line (through the program's debug information).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace halvoren {

// Turns recording on or off for every thread.
void set_throw_tracing(bool on);
bool throw_tracing();

// The raw stack (innermost frame first) recorded when the exception held by `e` was
// thrown; empty when it was not recorded (recording off, thrown before it was on, made
// without a throw, or pushed out of the small per-thread table by later throws).
// Rethrowing keeps the original record. Any thread may ask.
std::vector<void *> throw_stack(const std::exception_ptr &e);

// The calling thread's raw stack, innermost first, without this function and the
// `skip` frames above it; at most `max_frames` entries.
std::vector<void *> current_stack(size_t skip = 0, size_t max_frames = 128);

// Collects at most `capacity` raw frames of the calling thread into `out`, innermost
// first: the caller's frame, unless `skip` frames from there on are left out; returns
// how many. Allocates nothing and
// takes no lock, so a signal handler may call it.
size_t collect_stack_unlocked(void **out, size_t capacity, size_t skip) noexcept;

struct ResolvedFrame {
  void *address = nullptr;
  std::string file;      // empty when unknown
  int line = 0;          // 0 when unknown
  std::string function;  // demangled; "??" when unknown
  std::string source;    // the source line, trimmed; empty when the file is not readable
};

// File, line and function of each address (one process-wide symbol reader behind a
// lock; the first use reads the program's debug information). Inlined calls expand to
// their own frames, innermost first.
std::vector<ResolvedFrame> resolve_frames(const std::vector<void *> &frames);

// The class name of the exception held by `e`, demangled ("?" when none).
std::string exception_type_name(const std::exception_ptr &e);

}  // namespace halvoren
