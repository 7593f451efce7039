// The crash report: what is sent (as JSON) to the crash-report server about an exception
// that nothing handled, and its human-readable HTML form.
//
// A report holds only the fields below: the exception's text (scrubbed of anything
// shaped like a secret), its stack, versions, the operating system, the wallet types
// seen, the locale and the user's description. Never a key, seed, password or wallet
// content.
#pragma once

#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/json.h"
#include "core/foundations/throw_trace.h"

namespace halvoren {

// The key under which the report carries the run-time version.
inline constexpr std::string_view kRuntimeVersionKey = "cpp_version";

struct CrashReport {
  std::string exc_string;
  std::vector<ResolvedFrame> stack;  // outermost first, the throw site last
  std::string id_file;   // file of the innermost frame
  std::string id_name;   // function of the innermost frame
  std::string id_type;   // the exception's class
  std::string app_version;
  std::string runtime_version;
  std::string os;
  std::string wallet_type;
  std::string locale;
  std::string description;

  // "Traceback (most recent call last):", a "File "<file>", line <n>, in <function>"
  // line per frame (with its source line indented below when known), then
  // "<type>: <exc_string>".
  std::string traceback() const;
  // The object posted to the server: exc_string, stack, id {file, name, type},
  // app_version, the run-time version, os, wallet_type, locale, description.
  json::Object to_json() const;
  // "Traceback" heading over the escaped traceback in a <pre>, then "Additional
  // information" over a list of the versions, system, wallet type and locale.
  std::string to_html() const;
};

// Builds the report of `e`. `raw_stack` is its throw-site stack when recorded (innermost
// first), else any stack the caller has. `wallet_types` joined by "," ("unknown" when
// empty).
CrashReport make_crash_report(const std::exception_ptr &e, const std::vector<void *> &raw_stack,
                              const std::set<std::string> &wallet_types, std::string description = "");

// `text` with everything shaped like a secret replaced by "<redacted>": runs of 25 or
// more letters and digits (private keys in WIF, extended keys, long hex or base58),
// and runs of 12 or more lowercase words of 3 to 8 letters (seed phrases).
std::string scrub_secrets(std::string_view text);

// HALVOREN_VERSION, or the checkout's `git describe --always --dirty` when the program
// runs from a source checkout (worked out once).
std::string app_version_text();
// The C++ compiler and library the program was built with.
std::string runtime_version_text();
// One line about the operating system ("Linux <release> <machine>").
std::string os_text();
// The default locale's language code ("en" for en_GB.UTF-8), or "?".
std::string locale_code();

std::string html_escape(std::string_view text);

}  // namespace halvoren
