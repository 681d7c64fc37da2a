// The options every manager receives: derived values and checks.
#include <re2/re2.h>

#include "internal/rt/quote.h"
#include "internal/service/service.h"

namespace brelmoth::service {
namespace {

constexpr int64_t kDefaultStopSeconds = 3700;

// The static local compiles the pattern once, at first use. One letter or digit plus up to 127
// more characters gives 1 to 128, so an empty name or a leading dot or dash fails.
const RE2& serviceNameRule() {
  static const RE2 rule("^[A-Za-z0-9][A-Za-z0-9_.@-]{0,127}$");
  return rule;
}

// Up to 64 characters plus one optional final dollar sign, so a match of 65 must end in that sign.
const RE2& userNameRule() {
  static const RE2 rule("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}\\$?$");
  return rule;
}

// The explicit length 3 keeps the leading NUL in the set; read as a C string, the set would be
// empty.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of({"\0\r\n", 3}) != s.npos; }

}  // namespace

const rt::Error ErrAlreadyInstalled("the service is already installed");
const rt::Error ErrNotInstalled("the service is not installed");

std::vector<std::string> runArgs(const Options& options) {
  std::vector<std::string> args = {"run", "--config", options.Config};
  if (!options.LogFile.empty()) {
    args.push_back("--log-file");
    args.push_back(options.LogFile);
  }
  return args;
}

// The cast drops fractions before the check: 1900 ms gives 1, while 999 ms becomes 0 and, like a
// negative value, takes the default.
int64_t stopSeconds(const Options& options) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(options.StopTimeout).count();
  return seconds < 1 ? kDefaultStopSeconds : seconds;
}

bool validUserName(std::string_view user) {
  return RE2::FullMatch({user.data(), user.size()}, userNameRule());
}

rt::Error checkName(std::string_view name) {
  if (!RE2::FullMatch({name.data(), name.size()}, serviceNameRule())) {
    return rt::Errorf("service name {}: use up to 128 letters, digits and ._@-", rt::Quote(name));
  }
  return {};
}

rt::Error validate(const Options& options) {
  if (rt::Error err = checkName(options.Name)) return err;
  if (options.Executable.empty() || options.Config.empty()) {
    return rt::Error("the executable and configuration paths are required");
  }
  // Name is not listed because its own rule already excludes these characters. The first bad value
  // in this order is the one reported; optional fields pass when empty.
  for (const std::string* value :
       {&options.Executable, &options.Config, &options.LogFile, &options.User, &options.Path}) {
    if (hasLineBreakOrNul(*value)) {
      return rt::Errorf("{} contains a line break or NUL", rt::Quote(*value));
    }
  }
  return {};
}

}  // namespace brelmoth::service
