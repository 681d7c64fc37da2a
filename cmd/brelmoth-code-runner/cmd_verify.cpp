// verify: check the configured runners with the coordinator.
#include <fmt/format.h>

#include <ostream>

#include "cmd/brelmoth-code-runner/registration.h"
#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/shared.h"

namespace brelmoth::cli {

// Exit code 2 means the arguments did not parse. 1 means that the setup failed or at least one
// selected runner did not verify, and 0 that all of them did.
int cmdVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandFlags flags("verify", err);
  std::string& name = flags.String("name", "", "verify only this runner");
  if (flags.Parse(args)) return 2;
  auto config = loadConfig(flags.config, err);
  if (!config) return 1;
  // No --name selects all runners; an unknown name is an error.
  auto runners = selectRunners(*config, name, name.empty(), true);
  if (!runners) {
    err << runners.error().Message() << '\n';
    return 1;
  }
  auto system_id = systemIDOf(*config);
  if (!system_id) {
    err << system_id.error().Message() << '\n';
    return 1;
  }

  // One failure is only remembered, so the remaining runners are still checked.
  bool failed = false;
  for (const auto& runner : *runners) {
    auto client = newClient(runner);
    if (!client) {
      err << fmt::format("{}: {}\n", runner.Name, client.error().Message());
      failed = true;
      continue;
    }
    // Made inside the loop so that every runner gets its own 60 s; a scope shared by the loop
    // would let one slow call use up the time of the next.
    const rt::Scope scope = rt::Scope::Background().WithTimeout(kCallLimit);
    auto reply = (*client)->Verify(
        scope, api::VerifyRequest{.SystemID = *system_id,
                                  .Info = infoOf(runner.Name, runner.Executor, runner.Shell)});
    // A refusal is a result of the check and goes to `out`; a client that cannot be made goes to
    // `err`.
    if (!reply) {
      out << fmt::format("{}: invalid: {}\n", runner.Name, reply.error().Message());
      failed = true;
      continue;
    }
    out << fmt::format("{}: valid (id {}, {}, paused {}, token expires {})\n", runner.Name,
                       reply->ID, reply->RunnerType, reply->Paused,
                       reply->TokenExpiresAt ? formatTime(*reply->TokenExpiresAt) : "never");
  }
  return failed ? 1 : 0;
}

}  // namespace brelmoth::cli
