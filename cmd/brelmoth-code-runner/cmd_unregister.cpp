// unregister: remove this machine's runner manager on the coordinator, then the runner entries.
#include <fmt/format.h>

#include <ostream>
#include <set>

#include "cmd/brelmoth-code-runner/registration.h"
#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/api/errors.h"
#include "internal/config/rewrite.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {
namespace {

// Removes the manager of one runner; a runner whose token the coordinator no longer knows (401)
// has nothing left to remove there.
rt::Error unregisterManager(const config::Runner& runner, const std::string& system_id) {
  auto client = newClient(runner);
  if (!client) return client.error();
  // Each runner gets a time limit of its own, so a slow coordinator does not use up the time of
  // the runners after it.
  const rt::Scope scope = rt::Scope::Background().WithTimeout(kCallLimit);
  rt::Error e = (*client)->UnregisterManager(scope, system_id);
  if (api::StatusOf(e) == 401) return {};
  return e;
}

}  // namespace

// Works on the coordinator first and rewrites the configuration once at the end, so an entry is
// dropped only after its manager is gone.
int cmdUnregister(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandFlags flags("unregister", err);
  std::string& name = flags.String("name", "", "runner to remove");
  bool& all = flags.Bool("all", false, "remove every runner");
  if (flags.Parse(args)) return 2;
  if (name.empty() && !all) {
    err << "use --name or --all\n";
    return 2;
  }
  auto config = loadConfig(flags.config, err);
  if (!config) return 1;
  auto runners = selectRunners(*config, name, all, true);
  if (!runners) {
    err << runners.error().Message() << '\n';
    return 1;
  }
  auto system_id = systemIDOf(*config);
  if (!system_id) {
    err << system_id.error().Message() << '\n';
    return 1;
  }

  // Names of the runners whose manager is gone; the rewrite below removes entries by this set.
  std::set<std::string> marked;
  for (const auto& runner : *runners) {
    // A failure skips this runner and the loop goes on with the rest.
    if (rt::Error e = unregisterManager(runner, *system_id)) {
      err << fmt::format(
          "{}: removing the runner manager failed: {} (the runner stays in the configuration)\n",
          runner.Name, e.Message());
      continue;
    }
    marked.insert(runner.Name);
  }

  // Runner names are unique within a configuration.
  auto removed = config::RemoveRunners(
      config->Path, [&](const config::Runner& r) { return marked.contains(r.Name); });
  if (!removed) {
    err << removed.error().Message() << '\n';
    return 1;
  }
  // Reports what was really taken out of the file, not what was selected.
  for (const auto& runner : *removed) {
    out << fmt::format(
        "Runner {} unregistered from this machine. Delete the runner in BRELMOTH Code to revoke "
        "its token.\n",
        rt::Quote(runner.Name));
  }
  // With three runners selected and one failure, two are removed and 2 < 3 gives exit code 1,
  // although both removals stand.
  return removed->size() < runners->size() ? 1 : 0;
}

}  // namespace brelmoth::cli
