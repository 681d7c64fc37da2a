// reset-token: have the coordinator issue a new token for a runner and store it.
#include <fmt/format.h>

#include <ostream>

#include "cmd/brelmoth-code-runner/registration.h"
#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/config/rewrite.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {

int cmdResetToken(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandFlags flags("reset-token", err);
  std::string& name = flags.String("name", "", "runner");
  if (flags.Parse(args)) return 2;
  auto config = loadConfig(flags.config, err);
  if (!config) return 1;
  auto runners = selectRunners(*config, name, false, false);
  if (!runners) {
    err << runners.error().Message() << '\n';
    return 1;
  }
  const config::Runner& runner = runners->front();
  auto client = newClient(runner);
  if (!client) {
    err << client.error().Message() << '\n';
    return 1;
  }

  // A token the coordinator issued but this machine could not store would lock the runner out
  // once the previous one expires: make sure it can be stored before asking for it, and keep
  // other rewrites of the file away until it is stored.
  auto lock = config::RewriteLock::Acquire(config->Path);
  if (!lock) {
    err << lock.error().Message() << '\n';
    return 1;
  }
  if (rt::Error e = config::CheckTokenReplaceable(config->Path, runner, runner.ResolvedToken)) {
    err << fmt::format("the token was not reset: a new one could not be stored: {}\n", e.Message());
    return 1;
  }

  const rt::Scope scope = rt::Scope::Background().WithTimeout(kCallLimit);
  auto reset = (*client)->ResetToken(scope);
  if (!reset) {
    err << fmt::format(
        "reset failed: {} (run verify: when the previous token still works, it is safe to reset "
        "again)\n",
        reset.error().Message());
    return 1;
  }
  const std::string previous_expiry = formatTime(reset->PreviousTokenExpiresAt);
  if (rt::Error e =
          config::ReplaceToken(config->Path, runner, runner.ResolvedToken, reset->Token)) {
    err << fmt::format(
        "the token was reset but could not be stored: {}\n"
        "reset it again from BRELMOTH Code before the previous token expires at {}\n",
        e.Message(), previous_expiry);
    return 1;
  }
  out << fmt::format(
      "Token of {} reset and stored; the previous token works until {}. Restart running runners "
      "to use it.\n",
      rt::Quote(runner.Name), previous_expiry);
  return 0;
}

}  // namespace brelmoth::cli
