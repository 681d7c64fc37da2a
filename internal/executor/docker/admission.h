// The admission rules of a Docker job: which image, pull policies, platform, user, name servers
// and network mode the runner's [runners.docker] section lets a job use.
//
// Everything here is a pure function of the section and the job: it contacts nothing and
// writes nothing, so a refused job leaves nothing behind. Refusals are executor Errors with the
// reason runner_configuration_error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/docker.h"
#include "internal/engine/engine_records.h"
#include "internal/executor/job.h"
#include "internal/rt/error.h"

namespace brelmoth::executor::docker {

inline constexpr std::string_view kConfigurationError = "runner_configuration_error";

using engine::Platform;

// What Admit decides for a job.
struct Admission {
  std::string Image;                                   // the reference, not normalised
  std::optional<std::vector<std::string>> Entrypoint;  // the job image's, when it gives one
  std::vector<std::string> PullPolicies;
  std::optional<engine::Platform> Platform;
  std::string User;              // empty: the image's own user
  std::vector<std::string> DNS;  // the name servers, as canonical address texts
};

// An Error with the reason runner_configuration_error around `err`.
rt::Error ConfigError(rt::Error err);

// Whether `name` matches one of the path patterns whole; an empty list allows every name and a
// pattern that does not compile matches nothing.
bool AllowedBy(std::span<const std::string> patterns, std::string_view name);

// "os/arch" or "os/arch/variant"; nothing for an absent or empty text. Fails with
// "invalid platform %q (os/arch[/variant])".
rt::Result<std::optional<Platform>> ParsePlatform(const std::optional<std::string>& text);

// The user a container runs as when the job asks for `asked`, and whether the section allows it.
struct ResolvedUser {
  std::string User;
  bool Allowed = false;
};
ResolvedUser ResolveUser(const config::Docker& dc, const std::optional<std::string>& asked,
                         std::string_view default_user);

// Whether the allowed_users entry admits the asked user: equal texts, or an entry without ":"
// that equals the asked user's part before its first ":" (1000 admits 1000:50, not the reverse).
bool UserMatches(std::string_view entry, std::string_view asked);

// The pull policies of an image whose record asks for `asked`: the asked ones when the runner
// allows each of them (allowed_pull_policies, else pull_policy), else a configuration error;
// the runner's pull_policy when nothing is asked; "always" when that is empty too.
rt::Result<std::vector<std::string>> PullPolicies(const config::Docker& dc,
                                                  std::span<const std::string> asked);

// The admission checks of Prepare in their order: allowed images, services limit, allowed
// services, pull policies, platform, user, name servers and network mode. The first refusal is
// returned.
rt::Result<Admission> Admit(const config::Docker& dc, const Job& job);

}  // namespace brelmoth::executor::docker
