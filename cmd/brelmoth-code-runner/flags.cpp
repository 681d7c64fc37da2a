/*
 * Turns a command's arguments into typed values that the command reads through references. The
 * definers store a Flag with its default in flags_; Parse then calls parseOne until it reports the
 * end of the flags or an error, writing each converted text into the variant behind the reference.
 * Define the flags before parsing, because a name that is not in the map is an error. Flags set
 * before a failing argument keep their new values.
 */
#include "cmd/brelmoth-code-runner/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <ostream>

#include "internal/rt/duration.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {
namespace {

// PrintUsage compares this text with "false", "0" and "0s" to recognise a zero default, so a
// change of format here must be made there too.
std::string formatValue(
    const std::variant<std::string, bool, int64_t, std::chrono::nanoseconds>& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(std::chrono::nanoseconds d) const { return rt::FormatDuration(d); }
  };
  return std::visit(Visitor{}, v);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// from_chars accepts a minus but no plus, so one plus is removed first. "+-5" would then read as
// -5, which is why that pair is refused explicitly.
rt::Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return rt::Fail(rt::Error("value out of range"));
  // A number must use up the whole text: "1.5" stops at the dot and is a parse error.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (s.starts_with('+') && digits.starts_with('-'))) {
    return rt::Fail(rt::Error("parse error"));
  }
  return value;
}

}  // namespace

const rt::Error ErrHelp("flag: help requested");

FlagSet::FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

FlagSet::Flag& FlagSet::define(std::string name, Value value, std::string usage) {
  // The Flag lives on the heap so that its address, and the reference given to the command, stays
  // fixed. Define a name only once: a second definition destroys the first Flag and the value its
  // reference points to.
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  flag->default_text = formatValue(value);
  flag->value = std::move(value);
  Flag& ref = *flag;
  flags_[std::move(name)] = std::move(flag);
  return ref;
}

std::string& FlagSet::String(std::string name, std::string default_value, std::string usage) {
  return std::get<std::string>(
      define(std::move(name), std::move(default_value), std::move(usage)).value);
}

bool& FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  return std::get<bool>(define(std::move(name), default_value, std::move(usage)).value);
}

int64_t& FlagSet::Int(std::string name, int64_t default_value, std::string usage) {
  return std::get<int64_t>(define(std::move(name), default_value, std::move(usage)).value);
}

std::chrono::nanoseconds& FlagSet::Duration(std::string name,
                                            std::chrono::nanoseconds default_value,
                                            std::string usage) {
  return std::get<std::chrono::nanoseconds>(
      define(std::move(name), default_value, std::move(usage)).value);
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

// Help does not pass through here, so it prints the flag list without an error line above it.
rt::Error FlagSet::fail(rt::Error err) {
  err_ << err.Message() << '\n';
  PrintUsage();
  return err;
}

rt::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    auto more = parseOne(args, i);
    if (!more) return more.error();
    if (!*more) break;
  }
  // parseOne leaves i at the first argument it did not consume. After a failure this line is not
  // reached and args_ keeps its former content.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

rt::Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  std::string_view arg = args[i];
  // A lone "-" or an empty argument ends the flags and stays in Args(), while "--" is skipped.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string_view name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return rt::Fail(fail(rt::Errorf("bad flag syntax: {}", arg)));
  }
  ++i;
  std::optional<std::string_view> value;
  // Only the first "=" separates: "--name=b=c" gives name the value "b=c".
  if (size_t eq = name.find('='); eq != name.npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after the map, so a command may define its own "h" or "help" flag.
    if (name == "help" || name == "h") {
      PrintUsage();
      return rt::Fail(ErrHelp);
    }
    return rt::Fail(fail(rt::Errorf("flag provided but not defined: -{}", name)));
  }
  Flag& flag = *it->second;
  // A boolean takes no value from the next argument: "-all false" sets all to true and leaves
  // "false" as the first remaining argument, which ends the parsing.
  if (auto* b = std::get_if<bool>(&flag.value)) {
    if (value) {
      auto parsed = parseBool(*value);
      if (!parsed) {
        return rt::Fail(fail(
            rt::Errorf("invalid boolean value {} for -{}: parse error", rt::Quote(*value), name)));
      }
      *b = *parsed;
    } else {
      *b = true;
    }
    flag.set = true;
    return true;
  }
  // The next argument is taken whatever it looks like, so "--max-jobs -2" gives -2 and an empty
  // argument is a valid string.
  if (!value) {
    if (i >= args.size()) return rt::Fail(fail(rt::Errorf("flag needs an argument: -{}", name)));
    value = args[i++];
  }
  rt::Error bad;
  if (auto* s = std::get_if<std::string>(&flag.value)) {
    *s = *value;
  } else if (auto* n = std::get_if<int64_t>(&flag.value)) {
    if (auto parsed = parseInt(*value)) {
      *n = *parsed;
    } else {
      bad = parsed.error();
    }
  } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&flag.value)) {
    if (auto parsed = rt::ParseDuration(*value)) {
      *d = *parsed;
    } else {
      bad = rt::Error("parse error");
    }
  }
  if (bad) {
    return rt::Fail(fail(
        rt::Errorf("invalid value {} for flag -{}: {}", rt::Quote(*value), name, bad.Message())));
  }
  flag.set = true;
  return true;
}

void FlagSet::PrintUsage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // The type word and whether the default is the type's zero value (then not shown).
    std::string_view type;
    // The type was fixed by the definer, so the default text alone decides whether the default is
    // shown.
    bool zero = false;
    if (std::holds_alternative<std::string>(flag->value)) {
      type = "string";
      zero = flag->default_text.empty();
    } else if (std::holds_alternative<bool>(flag->value)) {
      zero = flag->default_text == "false";
    } else if (std::holds_alternative<int64_t>(flag->value)) {
      type = "int";
      zero = flag->default_text == "0";
    } else {
      type = "duration";
      zero = flag->default_text == "0s";
    }
    // A boolean has no type word: "  -v" is 4 characters long and passes the test below, "  -n
    // int" is 8 and does not.
    if (!type.empty()) line += " " + std::string(type);
    // One-letter boolean flags keep their description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag->usage;
    // The replacement is 6 characters long and itself begins with a line break; a smaller step
    // could find that same break again without end.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != usage.npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (!zero) {
      line += type == "string" ? fmt::format(" (default {})", rt::Quote(flag->default_text))
                               : fmt::format(" (default {})", flag->default_text);
    }
    out += line + "\n";
  }
  err_ << out;
}

}  // namespace brelmoth::cli
