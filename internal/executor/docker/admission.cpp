/*
 * Settles from a runner's Docker section and a job alone what the job's container may use, and
 * refuses at the first broken rule. Admit drives the rest: it takes the job's wishes from its
 * image record, runs the checks in a fixed order and fills one Admission as they pass. The helpers
 * share no state, so that order alone decides which refusal a job with several faults gets.
 * ParsePlatform returns a bare error, which Admit wraps with ConfigError to attach the reason.
 */
#include "internal/executor/docker/admission.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/executor/errors.h"
#include "internal/glob/glob.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {
namespace {

std::string joined(std::span<const std::string> list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// The address in its canonical text form; nullopt when `text` is neither IPv4 nor IPv6.
std::optional<std::string> canonicalAddress(const std::string& text) {
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  // Sixteen bytes hold the binary form of either family. Printing the parsed bytes back turns
  // different spellings into one text: 2001:DB8::0:1 becomes 2001:db8::1.
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, text.c_str(), bytes) == 1 &&
        ::inet_ntop(family, bytes, out, sizeof out) != nullptr) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

rt::Error checkServices(const config::Docker& dc, const Job& job) {
  const int64_t limit = dc.ServicesLimitValue();
  // A negative limit means no limit, while 0 refuses a job with even one service.
  if (limit >= 0 && static_cast<int64_t>(job.Services.size()) > limit) {
    return ConfigError(rt::Errorf("the job defines {} services, this runner allows {}",
                                  job.Services.size(), limit));
  }
  for (const api::Image& service : job.Services) {
    if (!AllowedBy(dc.AllowedServices, service.Name)) {
      return ConfigError(
          rt::Errorf("the service {} is not allowed by this runner (allowed_services: {})",
                     rt::Quote(service.Name), joined(dc.AllowedServices)));
    }
  }
  return {};
}

}  // namespace

rt::Error ConfigError(rt::Error err) { return WithReason(kConfigurationError, std::move(err)); }

bool AllowedBy(std::span<const std::string> patterns, std::string_view name) {
  if (patterns.empty()) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& text) {
    // A pattern that does not compile is passed over and the search goes on, so the list "[",
    // "busybox:*" still admits busybox:latest.
    auto pattern = glob::Compile(text);
    return pattern && pattern->Match(name);
  });
}

rt::Result<std::optional<Platform>> ParsePlatform(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t slash = text->find('/', from);
    // For the last part slash is npos, and npos - from still exceeds what remains, so substr takes
    // the rest. A trailing slash gives an empty last part: "linux/arm64/" splits into "linux",
    // "arm64" and "".
    parts.push_back(text->substr(from, slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // Only the variant may be empty: "linux/" fails for its empty architecture, "linux/arm/v7/x" for
  // its fourth part.
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty()) {
    return rt::Fail(rt::Errorf("invalid platform {} (os/arch[/variant])", rt::Quote(*text)));
  }
  return Platform{.OS = parts[0],
                  .Architecture = parts[1],
                  .Variant = parts.size() == 3 ? parts[2] : std::string()};
}

bool UserMatches(std::string_view entry, std::string_view asked) {
  if (entry == asked) return true;
  if (entry.find(':') != std::string_view::npos) return false;
  // Without a colon find gives npos and the whole text is compared, so 1000 does not admit 10000.
  return asked.substr(0, asked.find(':')) == entry;
}

ResolvedUser ResolveUser(const config::Docker& dc, const std::optional<std::string>& asked,
                         std::string_view default_user) {
  if (!asked || asked->empty()) return {.User = std::string(default_user), .Allowed = true};
  bool allowed;
  // The runner's own docker.user passes even when allowed_users does not list it. Otherwise a
  // non-empty allowed_users decides; without one, any user passes if docker.user is empty and none
  // if it is set.
  if (*asked == dc.User) {
    allowed = true;
  } else if (!dc.AllowedUsers.empty()) {
    allowed = std::any_of(dc.AllowedUsers.begin(), dc.AllowedUsers.end(),
                          [&](const std::string& entry) { return UserMatches(entry, *asked); });
  } else {
    allowed = dc.User.empty();
  }
  return {.User = *asked, .Allowed = allowed};
}

rt::Result<std::vector<std::string>> PullPolicies(const config::Docker& dc,
                                                  std::span<const std::string> asked) {
  if (!asked.empty()) {
    // The two lists are never merged: pull_policy counts only when allowed_pull_policies is empty.
    // With both empty every asked policy is refused, even "always", which is what a job that asks
    // for nothing gets.
    const std::vector<std::string>& allowed =
        dc.AllowedPullPolicies.empty() ? dc.PullPolicy : dc.AllowedPullPolicies;
    for (const std::string& policy : asked) {
      if (std::find(allowed.begin(), allowed.end(), policy) == allowed.end()) {
        return rt::Fail(ConfigError(
            rt::Errorf("the pull policy {} of the job is not allowed by this runner (allowed: {})",
                       rt::Quote(policy), joined(allowed))));
      }
    }
    return std::vector<std::string>(asked.begin(), asked.end());
  }
  if (!dc.PullPolicy.empty()) return std::vector<std::string>(dc.PullPolicy);
  return std::vector<std::string>{"always"};
}

rt::Result<Admission> Admit(const config::Docker& dc, const Job& job) {
  Admission a;
  a.Image = dc.Image;
  // A null record also drops the entrypoint, policies, platform and user of an unnamed image, so
  // they cannot end up applied to the runner's image.
  const api::Image* record = job.Image && !job.Image->Name.empty() ? &*job.Image : nullptr;
  std::optional<std::string> platform_text, asked_user;
  std::vector<std::string> asked_policies;
  if (record) {
    a.Image = record->Name;
    if (!record->Entrypoint.empty()) a.Entrypoint = record->Entrypoint;
    asked_policies = record->PullPolicy;
    if (record->Docker) {
      platform_text = record->Docker->Platform;
      asked_user = record->Docker->User;
    }
  }

  // The runner's default image is checked too, so allowed_images must cover docker.image for jobs
  // that name none.
  if (!AllowedBy(dc.AllowedImages, a.Image)) {
    return rt::Fail(
        ConfigError(rt::Errorf("the image {} is not allowed by this runner (allowed_images: {})",
                               rt::Quote(a.Image), joined(dc.AllowedImages))));
  }
  if (rt::Error err = checkServices(dc, job)) return rt::Fail(err);

  auto policies = PullPolicies(dc, asked_policies);
  if (!policies) return rt::Fail(policies.error());
  a.PullPolicies = std::move(*policies);

  auto platform = ParsePlatform(platform_text);
  if (!platform) return rt::Fail(ConfigError(platform.error()));
  a.Platform = *platform;

  ResolvedUser user = ResolveUser(dc, asked_user, dc.User);
  // A refused user still comes back in User, because the message quotes it.
  if (!user.Allowed) {
    return rt::Fail(ConfigError(
        rt::Errorf("the job asks to run its image as user {}, which this runner does not allow "
                   "(docker.user {}, docker.allowed_users: {})",
                   rt::Quote(user.User), rt::Quote(dc.User), joined(dc.AllowedUsers))));
  }
  a.User = std::move(user.User);

  for (const std::string& entry : dc.DNS) {
    auto address = canonicalAddress(entry);
    if (!address) {
      return rt::Fail(
          ConfigError(rt::Errorf("docker.dns {} is not an IP address", rt::Quote(entry))));
    }
    a.DNS.push_back(std::move(*address));
  }
  if (!dc.NetworkMode.empty() && !job.Services.empty()) {
    return rt::Fail(ConfigError(
        rt::Error("services need the per-job network: remove docker.network_mode from the runner "
                  "configuration")));
  }
  return a;
}

}  // namespace brelmoth::executor::docker
