/*
 * Builds crash reports for unhandled exceptions and gathers the environment fields they carry. The
 * exception text goes through scrub_secrets, which replaces runs of seed-like words and then long
 * letter-and-digit runs with "<redacted>". The resolved stack loses its leading frames of throw
 * recording and is reversed so the throw site comes last. Versions, system and locale come from
 * the build, the running system and the environment. The application version is worked out once,
 * from git when the program runs from a source checkout. A report renders as a traceback, as JSON
 * for posting and as escaped HTML.
 */
#include "core/services/crash_report.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/foundations/program_dir.h"
#include "core/foundations/version.h"

// Passed to posix_spawnp so the child gets this process's environment.
extern char **environ;

namespace halvoren {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongRun = 25;
constexpr size_t kSeedWords = 12;
constexpr std::string_view kRedacted = "<redacted>";

// Checks ASCII only, independent of the C locale; bytes of 0x80 and above are never letters or
// digits here.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Long runs of letters and digits: WIF, extended keys, hex and base58 secrets.
std::string scrub_long_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Non-alphanumeric bytes are copied one by one, so "abc-def" is two separate short runs.
    if (!is_alnum(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_alnum(static_cast<unsigned char>(text[j]))) ++j;
    // For example, a 24-character hex string is kept, while a 25-character one becomes
    // "<redacted>".
    if (j - i >= kLongRun) out += kRedacted;
    else out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Punctuation stripped from both ends of a word before it is judged, so "(word," still counts as
// "word".
bool is_wrapping(char c) { return std::string_view("\"'`([{<)]}>,.;:!?").find(c) != std::string_view::npos; }

// A word of a seed phrase: 3 to 8 lowercase letters (UTF-8 letters of other languages'
// word lists count as letters).
bool seed_like(std::string_view word) {
  size_t letters = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    // For example, "abandon" has 7 letters and qualifies. "Abandon" fails on its capital letter
    // and "a1" fails on its digit.
    if (c >= 'a' && c <= 'z') ++letters;
    else if (c >= 0xC0) ++letters;  // first byte of a multi-byte letter
    else if (c >= 0x80) continue;   // continuation byte
    else return false;
  }
  // Each multi-byte letter counts once, through its lead byte. A word left empty after trimming
  // has no letters, fails here and breaks any run.
  return letters >= 3 && letters <= 8;
}

// Runs of many seed-like words separated by blanks: seed phrases.
std::string scrub_seed_runs(std::string_view text) {
  struct Word {
    size_t begin, end;  // the word without wrapping punctuation
    bool seed;
  };
  std::vector<Word> words;
  size_t i = 0;
  // Words are split on whitespace only, so a hyphenated pair counts as one word.
  while (i < text.size()) {
    if (is_space(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
    size_t b = i, e = j;
    while (b < e && is_wrapping(text[b])) ++b;
    while (e > b && is_wrapping(text[e - 1])) --e;
    // Quotes around the phrase and commas between its words do not hide it.
    words.push_back({b, e, seed_like(text.substr(b, e - b))});
    i = j;
  }
  std::string out;
  size_t copied = 0;
  // Each maximal run of consecutive seed-like words is measured. A run of 11 words is left alone.
  // A run of 12 or more is replaced from its first word's start to its last word's end, so the
  // blanks and commas inside it go too.
  for (size_t w = 0; w < words.size();) {
    if (!words[w].seed) {
      ++w;
      continue;
    }
    size_t end = w;
    while (end + 1 < words.size() && words[end + 1].seed) ++end;
    if (end - w + 1 >= kSeedWords) {
      // `copied` marks how far the original text has already been copied to `out`.
      out.append(text.substr(copied, words[w].begin - copied));
      out += kRedacted;
      copied = words[end].end;
    }
    w = end + 1;
  }
  // Copies whatever follows the last replaced run, or the whole text when nothing was replaced.
  out.append(text.substr(copied));
  return out;
}

std::string format_frame(const ResolvedFrame &f) {
  std::string line = "  File \"" + (f.file.empty() ? std::string("??") : f.file) + "\", line " +
                     std::to_string(f.line) + ", in " + f.function + "\n";
  if (!f.source.empty()) line += "    " + f.source + "\n";
  return line;
}

// The frames of the throw machinery itself are not part of the report.
bool machinery(const ResolvedFrame &f) {
  // Matched by substring of the demangled function name. make_crash_report drops only a leading
  // run of such frames.
  return f.function.find("__cxa_throw") != std::string::npos ||
         f.function.find("halvoren::(anonymous namespace)::record_throw") != std::string::npos ||
         f.function.find("halvoren::collect_stack_unlocked") != std::string::npos ||
         f.function.find("boost::stacktrace::") != std::string::npos;
}

// Output of `argv` (no shell) within `limit`, at most 4 kB; empty on any failure.
std::string run_for_output(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child, except the write end that dup2 installs as its
  // stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Errors are discarded and stdin is empty, so the child cannot block waiting for input.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once; otherwise read would never see end of file after the
  // child exits.
  close(fds[1]);
  std::string out;
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  // Reading stops after about 4 kB (the last read may add up to 511 bytes), at the deadline, at
  // end of file or on an error.
  while (out.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll or read is retried with the remaining time.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[512];
    const ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Only end of file counts as finished; a read error does not.
      finished = got == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  // A child cut off by the deadline, the size cap or an error is killed, so the waitpid below
  // cannot hang.
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output is returned only after end of file and a normal exit with status 0, with trailing line
  // breaks trimmed.
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The source checkout the program runs from: a folder with ".git" at most three levels
// above the program's folder.
std::optional<fs::path> source_checkout() {
  std::error_code ec;
  fs::path dir = program_dir();
  // Checks the program's folder and at most three parents. Both ".git" and the project's version
  // header must exist, so a repository that is not this project's checkout is not used.
  for (int level = 0; level <= 3 && !dir.empty(); ++level) {
    if (fs::exists(dir / ".git", ec) && fs::exists(dir / "core" / "foundations" / "version.h", ec)) return dir;
    // The filesystem root is its own parent, so the climb stops there.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::string single_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

}  // namespace

// Seeds first: a "<redacted>" must not read as one more word of a phrase.
std::string scrub_secrets(std::string_view text) { return scrub_long_runs(scrub_seed_runs(text)); }

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string app_version_text() {
  // The lambda runs once per process and may spawn git, so later calls cost nothing.
  static const std::string version = [] {
    if (auto checkout = source_checkout()) {
      std::string described =
          run_for_output({"git", "-C", checkout->string(), "describe", "--always", "--dirty"}, std::chrono::seconds(5));
      // Git output is used only when it is non-empty, under 200 bytes and printable ASCII without
      // spaces; otherwise the built-in version is used.
      if (!described.empty() && described.size() < 200 &&
          std::all_of(described.begin(), described.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return described;
    }
    return std::string(HALVOREN_VERSION);
  }();
  return version;
}

std::string runtime_version_text() {
  // The compiler and libstdc++ values are fixed when the program is built; the glibc version is
  // read at run time.
  return std::string("g++ ") + __VERSION__ + ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE) + " (" +
         std::to_string(__GLIBCXX__) + "), glibc " + gnu_get_libc_version();
}

std::string os_text() {
  std::string text = "unknown";
  utsname u{};
  // On success this gives the kernel name, release and machine; if uname fails the text stays
  // "unknown".
  if (uname(&u) == 0) text = std::string(u.sysname) + " " + u.release + " " + u.machine;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    // rfind at position 0 is a prefix test; only the first PRETTY_NAME line is used.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string name = line.substr(12);
    // One pair of surrounding double quotes is removed. An empty name, or one of 100 or more
    // characters, is not appended.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!name.empty() && name.size() < 100) text += " (" + name + ")";
    break;
  }
  // Line breaks from any source become spaces, keeping the field on one line.
  return single_line(text);
}

std::string locale_code() {
  // The first variable that is set and non-empty decides, in the order LC_ALL, LC_MESSAGES, LANG.
  // An unusable value gives "?" without trying the later variables.
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(name);
    if (!value || !*value) continue;
    std::string code(value);
    // Cuts at the first of "_", "." or "@". For example, "en_GB.UTF-8" gives "en" and "sr@latin"
    // gives "sr".
    code = code.substr(0, code.find_first_of("_.@"));
    // "C", "POSIX", and any code that is not 1 to 8 lowercase ASCII letters are reported as "?".
    if (code == "C" || code == "POSIX" || code.empty() || code.size() > 8 ||
        !std::all_of(code.begin(), code.end(), [](unsigned char c) { return c >= 'a' && c <= 'z'; }))
      return "?";
    return code;
  }
  return "?";
}

std::string CrashReport::traceback() const {
  std::string text = "Traceback (most recent call last):\n";
  for (const auto &frame : stack) text += format_frame(frame);
  text += id_type + ": " + exc_string + "\n";
  return text;
}

json::Object CrashReport::to_json() const {
  json::Array frames;
  // Frames are sent as their formatted traceback lines rather than as structured objects.
  for (const auto &frame : stack) frames.push_back(json::Value(format_frame(frame)));
  json::Object id;
  id.set("file", id_file);
  id.set("name", id_name);
  id.set("type", id_type);
  json::Object out;
  out.set("exc_string", exc_string);
  out.set("stack", std::move(frames));
  out.set("id", std::move(id));
  out.set("app_version", app_version);
  out.set(kRuntimeVersionKey, runtime_version);
  out.set("os", os);
  out.set("wallet_type", wallet_type);
  out.set("locale", locale);
  out.set("description", description);
  return out;
}

std::string CrashReport::to_html() const {
  // Every value placed in the HTML is escaped, including the traceback, which can contain "<" from
  // template names.
  std::string html = "<h2>Traceback</h2>\n<pre>" + html_escape(traceback()) + "</pre>\n<br/>\n";
  html += "<h2>Additional information</h2>\n<ul>\n";
  const std::pair<const char *, const std::string *> items[] = {
      {"Zuno Halvoren version", &app_version}, {"C++ version", &runtime_version}, {"Operating system", &os},
      {"Wallet type", &wallet_type},           {"Locale", &locale}};
  // The items list holds pointers to this report's fields, so each value is read when the HTML is
  // built.
  for (const auto &[label, value] : items) html += "<li>" + std::string(label) + ": " + html_escape(*value) + "</li>\n";
  html += "</ul>\n";
  return html;
}

CrashReport make_crash_report(const std::exception_ptr &e, const std::vector<void *> &raw_stack,
                              const std::set<std::string> &wallet_types, std::string description) {
  CrashReport r;
  std::string what = "unknown exception";
  // Rethrowing is the only way to reach what() from an exception_ptr. A null pointer, or an
  // exception not derived from std::exception, keeps "unknown exception".
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    what = ex.what();
  } catch (...) {
  }
  r.exc_string = scrub_secrets(what);
  r.id_type = exception_type_name(e);

  std::vector<ResolvedFrame> frames = resolve_frames(raw_stack);
  // If every frame is machinery, nothing is dropped. The innermost remaining frame supplies the
  // report's file and function.
  auto first = std::find_if_not(frames.begin(), frames.end(), machinery);
  if (first != frames.end() && first != frames.begin()) frames.erase(frames.begin(), first);
  if (!frames.empty()) {
    r.id_file = frames.front().file;
    r.id_name = frames.front().function;
  }
  // Resolved frames arrive innermost first; reversing them puts the throw site last, as the
  // traceback text expects.
  std::reverse(frames.begin(), frames.end());
  r.stack = std::move(frames);

  r.app_version = app_version_text();
  r.runtime_version = runtime_version_text();
  r.os = os_text();
  std::string types;
  // The std::set iterates in sorted order, so {"standard", "imported"} gives "imported,standard".
  for (const auto &t : wallet_types) types += (types.empty() ? "" : ",") + t;
  r.wallet_type = types.empty() ? std::string("unknown") : types;
  r.locale = locale_code();
  r.description = std::move(description);
  return r;
}

}  // namespace halvoren
