// The command-line flag parser every command uses.
//
// Syntax: a flag begins with one or two dashes ("-config x", "--config=x"); a value follows as
// the next argument or after "="; a boolean flag stands alone for true or takes "=true" /
// "=false"; an integer flag takes a whole decimal number; a duration flag a duration text
// ("90s", "1h30m"). Parsing stops at the first argument that is not a flag (or after "--"); the
// rest is left in Args().
//
// Ownership: the FlagSet owns every flag's value; the references that the definers return stay
// valid as long as the FlagSet lives. Not thread-safe; a command uses its FlagSet alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::cli {

// Returned by Parse when "-h", "-help" or "--help" was given; the usage is already printed.
extern const rt::Error ErrHelp;

class FlagSet {
 public:
  // `name` names the command in the usage ("Usage of check-config:"); messages go to `err`.
  FlagSet(std::string name, std::ostream& err);

  // Define a flag and return its value, which holds the default until Parse sets it.
  std::string& String(std::string name, std::string default_value, std::string usage);
  bool& Bool(std::string name, bool default_value, std::string usage);
  int64_t& Int(std::string name, int64_t default_value, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds default_value,
                                     std::string usage);

  // Parses the arguments after the command name. On failure the error and the flag list have
  // been written to the error stream and the error is returned (ErrHelp for a help flag).
  rt::Error Parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Writes "Usage of <name>:" and one entry per flag, sorted by name.
  void PrintUsage() const;

 private:
  using Value = std::variant<std::string, bool, int64_t, std::chrono::nanoseconds>;
  struct Flag {
    std::string name;
    std::string usage;
    Value value;
    std::string default_text;
    bool set = false;
  };

  Flag& define(std::string name, Value value, std::string usage);
  // Consumes one flag at args[i]; advances i. Returns false at the end of the flags.
  rt::Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);
  rt::Error fail(rt::Error err);

  std::string name_;
  std::ostream& err_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace brelmoth::cli
