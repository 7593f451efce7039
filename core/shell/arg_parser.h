// A command-line parser with sub-commands, in the manner users know from common
// tools: long options with unique-prefix abbreviation and "--name=value", short options
// with attached values ("-v*") or grouped flags, positional arguments, per-command
// sub-parsers and generated help.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundations/json.h"

namespace halvoren {

// A usage error: the parser's usage line and the message ("prog: error: message").
class ArgParseError : public std::runtime_error {
 public:
  ArgParseError(std::string usage, std::string message)
      : std::runtime_error(message), usage_(std::move(usage)) {}
  const std::string &usage() const { return usage_; }
  // The complete text written to standard error.
  std::string full_text(const std::string &prog) const { return usage_ + prog + ": error: " + what() + "\n"; }

 private:
  std::string usage_;
};

// -h or --help was given: the help text to print.
class HelpRequested : public std::runtime_error {
 public:
  explicit HelpRequested(std::string text) : std::runtime_error("help"), text_(std::move(text)) {}
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

struct ArgSpec {
  enum class Action { Store, StoreTrue, StoreFalse, Append };
  std::vector<std::string> flags;  // "-w", "--wallet"; empty for a positional argument
  std::string dest;
  Action action = Action::Store;
  bool has_default = false;        // without a default, an option not given leaves no entry
  json::Value default_value;
  std::string help;
  std::string metavar;             // shown in usage; defaults to DEST in upper case
  // Converts the text given; throws std::exception with a reason for a bad value.
  std::function<json::Value(const std::string &)> convert;
  std::vector<std::string> choices;  // when set, the (text) value must be one of these
  bool optional = false;             // a positional argument that may be left out
};

class ArgParser {
 public:
  ArgParser(std::string prog, std::string description = "", std::string epilog = "");

  ArgParser &add(ArgSpec spec);
  // The sub-command parsers, stored under `dest` and shown as `metavar`.
  void add_subparsers(std::string dest, std::string metavar);
  ArgParser &add_subparser(const std::string &name, const std::string &help, const std::string &description = "");
  bool has_subparser(const std::string &name) const;
  std::vector<std::string> subparser_names() const;

  // Parses into `record`: values given, then defaults for keys not yet present.
  // Throws ArgParseError or HelpRequested.
  void parse(const std::vector<std::string> &args, json::Object &record) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string &prog() const { return prog_; }

 private:
  const ArgSpec *find_long(const std::string &name) const;
  const ArgSpec *find_short(char c) const;
  [[noreturn]] void fail(const std::string &message) const;
  void store(const ArgSpec &spec, const std::string &text, json::Object &record) const;
  static std::string display_flags(const ArgSpec &spec);

  std::string prog_, description_, epilog_;
  std::vector<ArgSpec> options_;
  std::vector<ArgSpec> positionals_;
  std::string sub_dest_, sub_metavar_;
  struct Sub {
    std::string name, help;
    std::unique_ptr<ArgParser> parser;
  };
  std::vector<Sub> subs_;
};

}  // namespace halvoren
