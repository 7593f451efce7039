#include "core/shell/arg_parser.h"

#include <algorithm>
#include <cctype>

#include "core/foundations/quoted.h"

namespace halvoren {

namespace {

bool looks_like_negative_number(const std::string &s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digit = false, dot = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digit = true;
    else if (s[i] == '.' && !dot) dot = true;
    else return false;
  }
  return digit;
}

bool takes_value(const ArgSpec &spec) {
  return spec.action == ArgSpec::Action::Store || spec.action == ArgSpec::Action::Append;
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string metavar_of(const ArgSpec &spec) {
  if (!spec.metavar.empty()) return spec.metavar;
  return spec.flags.empty() ? spec.dest : upper(spec.dest);
}

// Wraps `text` to `width` columns, each line after the first indented by `indent`.
std::string wrap(const std::string &text, size_t indent, size_t width) {
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

}  // namespace

ArgParser::ArgParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {}

ArgParser &ArgParser::add(ArgSpec spec) {
  if (spec.flags.empty()) positionals_.push_back(std::move(spec));
  else options_.push_back(std::move(spec));
  return *this;
}

void ArgParser::add_subparsers(std::string dest, std::string metavar) {
  sub_dest_ = std::move(dest);
  sub_metavar_ = std::move(metavar);
}

ArgParser &ArgParser::add_subparser(const std::string &name, const std::string &help, const std::string &description) {
  subs_.push_back({name, help, std::make_unique<ArgParser>(prog_ + " " + name, description)});
  return *subs_.back().parser;
}

bool ArgParser::has_subparser(const std::string &name) const {
  return std::any_of(subs_.begin(), subs_.end(), [&](const Sub &s) { return s.name == name; });
}

std::vector<std::string> ArgParser::subparser_names() const {
  std::vector<std::string> names;
  for (const auto &s : subs_) names.push_back(s.name);
  return names;
}

const ArgSpec *ArgParser::find_long(const std::string &name) const {
  std::vector<const ArgSpec *> prefixed;
  for (const auto &spec : options_) {
    for (const auto &flag : spec.flags) {
      if (flag.size() < 3 || flag[1] != '-') continue;
      if (flag == name) return &spec;
      if (flag.rfind(name, 0) == 0 && std::find(prefixed.begin(), prefixed.end(), &spec) == prefixed.end())
        prefixed.push_back(&spec);
    }
  }
  if (prefixed.size() == 1) return prefixed[0];
  if (prefixed.size() > 1) {
    std::string names;
    for (const ArgSpec *spec : prefixed) {
      for (const auto &flag : spec->flags)
        if (flag.rfind(name, 0) == 0) names += (names.empty() ? "" : ", ") + flag;
    }
    fail("ambiguous option: " + name + " could match " + names);
  }
  return nullptr;
}

const ArgSpec *ArgParser::find_short(char c) const {
  for (const auto &spec : options_)
    for (const auto &flag : spec.flags)
      if (flag.size() == 2 && flag[0] == '-' && flag[1] == c) return &spec;
  return nullptr;
}

void ArgParser::fail(const std::string &message) const { throw ArgParseError(format_usage(), message); }

std::string ArgParser::display_flags(const ArgSpec &spec) {
  if (spec.flags.empty()) return spec.dest;
  std::string out;
  for (const auto &f : spec.flags) out += (out.empty() ? "" : "/") + f;
  return out;
}

void ArgParser::store(const ArgSpec &spec, const std::string &text, json::Object &record) const {
  if (!spec.choices.empty() && std::find(spec.choices.begin(), spec.choices.end(), text) == spec.choices.end()) {
    std::string choices;
    for (const auto &c : spec.choices) choices += (choices.empty() ? "" : ", ") + quoted(c);
    fail("argument " + display_flags(spec) + ": invalid choice: " + quoted(text) + " (choose from " + choices + ")");
  }
  json::Value value;
  if (spec.convert) {
    try {
      value = spec.convert(text);
    } catch (const std::exception &e) {
      fail("argument " + display_flags(spec) + ": invalid value: " + quoted(text));
    }
  } else {
    value = text;
  }
  if (spec.action == ArgSpec::Action::Append) {
    json::Value &list = record[spec.dest];
    if (!list.is_array()) list = json::Array{};
    list.push_back(std::move(value));
  } else {
    record.set(spec.dest, std::move(value));
  }
}

void ArgParser::parse(const std::vector<std::string> &args, json::Object &record) const {
  size_t next_positional = 0;
  bool only_positionals = false;
  std::vector<std::string> unrecognized;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    bool is_option = !only_positionals && arg.size() > 1 && arg[0] == '-' && !looks_like_negative_number(arg);
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (is_option && (arg == "-h" || arg == "--help")) throw HelpRequested(format_help());

    if (is_option && arg[1] == '-') {
      size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      const ArgSpec *spec = find_long(name);
      if (!spec) {
        unrecognized.push_back(arg);
        continue;
      }
      if (!takes_value(*spec)) {
        if (eq != std::string::npos) fail("argument " + display_flags(*spec) + ": ignored explicit argument " + quoted(arg.substr(eq + 1)));
        record.set(spec->dest, spec->action == ArgSpec::Action::StoreTrue);
        continue;
      }
      if (eq != std::string::npos) {
        store(*spec, arg.substr(eq + 1), record);
      } else {
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !looks_like_negative_number(args[i + 1])))
          fail("argument " + display_flags(*spec) + ": expected one argument");
        store(*spec, args[++i], record);
      }
      continue;
    }

    if (is_option) {
      // Short options: grouped flags ("-ub"), or one taking the rest as its value ("-v*").
      size_t k = 1;
      bool consumed_all = true;
      while (k < arg.size()) {
        const ArgSpec *spec = find_short(arg[k]);
        if (!spec) {
          consumed_all = false;
          break;
        }
        if (!takes_value(*spec)) {
          record.set(spec->dest, spec->action == ArgSpec::Action::StoreTrue);
          ++k;
          continue;
        }
        std::string rest = arg.substr(k + 1);
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        if (rest.empty()) {
          if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !looks_like_negative_number(args[i + 1])))
            fail("argument " + display_flags(*spec) + ": expected one argument");
          rest = args[++i];
        }
        store(*spec, rest, record);
        k = arg.size();
      }
      if (!consumed_all) unrecognized.push_back(arg);
      continue;
    }

    // A positional argument.
    if (next_positional < positionals_.size()) {
      store(positionals_[next_positional++], arg, record);
      continue;
    }
    if (!subs_.empty()) {
      auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Sub &s) { return s.name == arg; });
      if (it == subs_.end()) {
        std::string choices;
        for (const auto &s : subs_) choices += (choices.empty() ? "" : ", ") + s.name;
        fail("argument " + sub_metavar_ + ": unknown parser " + quoted(arg) + " (choices: " + choices + ")");
      }
      record.set(sub_dest_, arg);
      // Everything after the command name belongs to the command's parser.
      std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (!unrecognized.empty()) fail("unrecognized arguments: " + unrecognized.front());
      it->parser->parse(rest, record);
      next_positional = positionals_.size();
      goto defaults;
    }
    unrecognized.push_back(arg);
  }

  if (!unrecognized.empty()) {
    std::string list;
    for (const auto &u : unrecognized) list += (list.empty() ? "" : " ") + u;
    fail("unrecognized arguments: " + list);
  }
  {
    std::string missing;
    for (size_t k = next_positional; k < positionals_.size(); ++k)
      if (!positionals_[k].optional) missing += (missing.empty() ? "" : ", ") + metavar_of(positionals_[k]);
    if (!missing.empty()) fail("the following arguments are required: " + missing);
  }

defaults:
  for (const auto &spec : options_)
    if (spec.has_default && !record.contains(spec.dest)) record.set(spec.dest, spec.default_value);
}

std::string ArgParser::format_usage() const {
  std::string usage = "usage: " + prog_;
  // \x01 stands for a blank that must not break a line (inside one option's brackets).
  std::string parts = "[-h]";
  for (const auto &spec : options_) {
    std::string part = spec.flags.front();
    if (takes_value(spec)) part += "\x01" + metavar_of(spec);
    parts += " [" + part + "]";
  }
  for (const auto &spec : positionals_) parts += spec.optional ? " [" + metavar_of(spec) + "]" : " " + metavar_of(spec);
  if (!subs_.empty()) parts += " " + sub_metavar_ + " ...";
  std::string text = usage + " " + wrap(parts, usage.size() + 1, 80) + "\n";
  std::replace(text.begin(), text.end(), '\x01', ' ');
  return text;
}

std::string ArgParser::format_help() const {
  auto row = [](const std::string &left, const std::string &help) {
    std::string line = "  " + left;
    if (help.empty()) return line + "\n";
    if (line.size() + 2 > 24) line += "\n" + std::string(24, ' ');
    else line += std::string(24 - line.size(), ' ');
    return line + wrap(help, 24, 80) + "\n";
  };
  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + wrap(description_, 0, 80) + "\n";
  if (!positionals_.empty() || !subs_.empty()) {
    out += "\npositional arguments:\n";
    for (const auto &spec : positionals_) out += row(metavar_of(spec), spec.help);
    if (!subs_.empty()) {
      out += "  " + sub_metavar_ + "\n";
      for (const auto &s : subs_) out += row("  " + s.name, s.help);
    }
  }
  out += "\noptions:\n";
  out += row("-h, --help", "show this help message and exit");
  for (const auto &spec : options_) {
    std::string left;
    for (const auto &flag : spec.flags) {
      if (!left.empty()) left += ", ";
      left += flag;
      if (takes_value(spec)) left += " " + metavar_of(spec);
    }
    out += row(left, spec.help);
  }
  if (!epilog_.empty()) out += "\n" + wrap(epilog_, 0, 80) + "\n";
  return out;
}

}  // namespace halvoren
