/*
 * Turns what a job asks for into checked settings or into a configuration error. The pattern, pull
 * policy and user functions answer one question each and change nothing, applyJobResourceOverrides
 * writes accepted quantities into the section it is handed, and scheduling builds a new selector
 * and toleration list from a const section. Resources are checked in two passes: each variable
 * against its ceiling, then the resulting requests against the resulting limits, so the second
 * pass has to follow the writes of the first. No state is kept between calls.
 */
#include "internal/executor/kubernetes/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/glob/glob.h"
#include "internal/kube/names.h"
#include "internal/quantity/quantity.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

// What follows either prefix in a key is not interpreted. It only lets a job set several such
// variables; the label key or the toleration itself comes from the value.
constexpr std::string_view kNodeSelectorPrefix = "VORLANK_KUBERNETES_NODE_SELECTOR_";
constexpr std::string_view kTolerationPrefix = "VORLANK_KUBERNETES_TOLERATION_";
// The largest user ID a pod's security context takes.
constexpr int64_t kMaxUserID = 2147483647;

std::string joined(std::span<const std::string> items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// The value of the last variable named `key`; nullopt when there is none.
std::optional<std::string> lastValue(const vars::List& variables, std::string_view key) {
  // No early exit: a later duplicate has to replace an earlier one, so 16Gi followed by 4Gi yields
  // 4Gi. An empty last value hides an earlier one in the same way.
  std::optional<std::string> value;
  for (const vars::Variable& v : variables) {
    if (v.Key == key) value = v.Value;
  }
  return value;
}

// Pointers to members let one function serve every row: `setting` is applied to the build class,
// `ceiling` to the section itself. `ceiling_key` is only error text and must name the same setting
// as `ceiling`.
struct ResourceOverride {
  std::string_view variable;
  std::string config::Resources::*setting;
  std::string config::Kubernetes::*ceiling;
  std::string_view ceiling_key;
};

// A request is held to the ceiling of its limit, so a CPU request of 3 is refused under
// max_cpu_limit 2. The rows are applied in this order and the first refusal is the one reported.
constexpr ResourceOverride kResourceOverrides[] = {
    {"VORLANK_KUBERNETES_CPU_LIMIT", &config::Resources::CPULimit, &config::Kubernetes::MaxCPULimit,
     "max_cpu_limit"},
    {"VORLANK_KUBERNETES_MEMORY_LIMIT", &config::Resources::MemoryLimit,
     &config::Kubernetes::MaxMemoryLimit, "max_memory_limit"},
    {"VORLANK_KUBERNETES_EPHEMERAL_STORAGE_LIMIT", &config::Resources::EphemeralStorageLimit,
     &config::Kubernetes::MaxEphemeralStorageLimit, "max_ephemeral_storage_limit"},
    {"VORLANK_KUBERNETES_CPU_REQUEST", &config::Resources::CPURequest,
     &config::Kubernetes::MaxCPULimit, "max_cpu_limit"},
    {"VORLANK_KUBERNETES_MEMORY_REQUEST", &config::Resources::MemoryRequest,
     &config::Kubernetes::MaxMemoryLimit, "max_memory_limit"},
    {"VORLANK_KUBERNETES_EPHEMERAL_STORAGE_REQUEST", &config::Resources::EphemeralStorageRequest,
     &config::Kubernetes::MaxEphemeralStorageLimit, "max_ephemeral_storage_limit"},
};

// The order of the checks decides which message the job sees, and the section is written only
// after the last one has passed.
rt::Error applyResourceOverride(config::Kubernetes& kc, const ResourceOverride& o,
                                const std::string& value) {
  auto quantity = quantity::Quantity::Parse(value);
  if (!quantity) {
    return configError(fmt::format("{} = {} is not a quantity (for example 2 or 4Gi)", o.variable,
                                   rt::Quote(value)));
  }
  const std::string& ceiling_text = kc.*o.ceiling;
  if (ceiling_text.empty()) {
    return configError(fmt::format(
        "{} asks for {}, but this runner sets no kubernetes.{}: ask the runner's administrator "
        "for a ceiling first",
        o.variable, value, o.ceiling_key));
  }
  // A negative quantity would pass the comparison with the ceiling below, so it needs its own
  // refusal. Zero is accepted.
  if (*quantity < quantity::Quantity()) {
    return configError(fmt::format("{} = {} is negative: a resource quantity is 0 or more",
                                   o.variable, rt::Quote(value)));
  }
  auto ceiling = quantity::Quantity::Parse(ceiling_text);
  // A ceiling that does not parse refuses the override instead of letting it through. A value
  // equal to the ceiling passes.
  if (!ceiling || *quantity > *ceiling) {
    return configError(fmt::format("{} asks for {}, more than this runner's kubernetes.{} of {}",
                                   o.variable, value, o.ceiling_key, ceiling_text));
  }
  // The job's own text is stored; the parsed quantity serves only for comparing.
  kc.Build.*o.setting = value;
  return {};
}

// A request and the limit of the same resource of the build container, with the job variables
// that may set them.
struct RequestAndLimit {
  std::string_view resource;
  std::string config::Resources::*request;
  std::string config::Resources::*limit;
  std::string_view request_variable;
  std::string_view limit_variable;
};

// The variable names must stay the same as in kResourceOverrides, because requestsWithinLimits
// looks them up again to learn which side the job has set.
constexpr RequestAndLimit kRequestsAndLimits[] = {
    {"CPU", &config::Resources::CPURequest, &config::Resources::CPULimit,
     "VORLANK_KUBERNETES_CPU_REQUEST", "VORLANK_KUBERNETES_CPU_LIMIT"},
    {"memory", &config::Resources::MemoryRequest, &config::Resources::MemoryLimit,
     "VORLANK_KUBERNETES_MEMORY_REQUEST", "VORLANK_KUBERNETES_MEMORY_LIMIT"},
    {"ephemeral storage", &config::Resources::EphemeralStorageRequest,
     &config::Resources::EphemeralStorageLimit, "VORLANK_KUBERNETES_EPHEMERAL_STORAGE_REQUEST",
     "VORLANK_KUBERNETES_EPHEMERAL_STORAGE_LIMIT"},
};

// Whether the job variable `key` has a value that counts (applyJobResourceOverrides).
bool overrides(const vars::List& variables, std::string_view key) {
  // This must agree with the skip in applyJobResourceOverrides. Otherwise a blank variable, which
  // changed nothing, could be blamed for a value of the section.
  const std::optional<std::string> value = lastValue(variables, key);
  return value && !util::TrimSpace(*value).empty();
}

// The API server refuses a container whose request exceeds its limit. Only what the job changed
// is checked here; the section's own values are the configuration's to check.
rt::Error requestsWithinLimits(const config::Resources& build, const vars::List& variables) {
  for (const RequestAndLimit& r : kRequestsAndLimits) {
    const std::string& request_text = build.*r.request;
    const std::string& limit_text = build.*r.limit;
    if (request_text.empty() || limit_text.empty()) continue;
    auto request = quantity::Quantity::Parse(request_text);
    auto limit = quantity::Quantity::Parse(limit_text);
    // An override has already parsed by now, so a value that fails to parse here comes from the
    // section. Equal request and limit are fine.
    if (!request || !limit || *request <= *limit) continue;
    // The request is blamed first when the job has set both sides. With a section memory limit of
    // 1Gi and a ceiling of 8Gi, a job request of 2Gi passes the ceiling and is refused here. When
    // the job has set neither side, the loop goes on to the next resource.
    if (overrides(variables, r.request_variable)) {
      return configError(fmt::format(
          "{} asks for {}, more than the build container's {} limit of {}: a request cannot "
          "exceed its limit",
          r.request_variable, request_text, r.resource, limit_text));
    }
    if (overrides(variables, r.limit_variable)) {
      return configError(fmt::format(
          "{} asks for {}, less than the build container's {} request of {}: a request cannot "
          "exceed its limit",
          r.limit_variable, limit_text, r.resource, request_text));
    }
  }
  return {};
}

}  // namespace

rt::Error configError(std::string text) {
  return WithReason("runner_configuration_error", rt::Error(std::move(text)));
}

rt::Error executorError(std::string_view reason, std::string text) {
  return WithReason(reason.empty() ? "runner_system_failure" : reason, rt::Error(std::move(text)));
}

bool allowedBy(std::span<const std::string> patterns, std::string_view text) {
  if (patterns.empty()) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    // A list holding only patterns that do not compile refuses every text, whereas an empty list
    // has already let everything through above.
    auto compiled = glob::Compile(pattern);
    return compiled && compiled->Match(text);
  });
}

// Every asked policy is checked but only the first is used: asking for "always" and "never" where
// only "always" is allowed is refused, although "always" alone would pass.
rt::Result<std::string> pullPolicyFor(const config::Kubernetes& kc,
                                      std::span<const std::string> asked, std::string_view what) {
  const std::vector<std::string>& configured = kc.PullPolicy;
  if (!asked.empty()) {
    // Without an allowed list the configured policies are what a job may ask for. Unlike in
    // allowedBy, an empty list permits nothing here, so with both lists empty any asked policy is
    // refused.
    const std::vector<std::string>& allowed =
        kc.AllowedPullPolicies.empty() ? configured : kc.AllowedPullPolicies;
    for (const std::string& policy : asked) {
      if (std::find(allowed.begin(), allowed.end(), policy) == allowed.end()) {
        return rt::Fail(configError(
            fmt::format("the pull policy {} of {} is not allowed by this runner (allowed: {})",
                        rt::Quote(policy), what, joined(allowed))));
      }
    }
  }
  const std::string chosen = !asked.empty()        ? asked.front()
                             : !configured.empty() ? configured.front()
                                                   : "if-not-present";
  // Any text other than these two, "if-not-present" included, ends as IfNotPresent.
  if (chosen == "never") return "Never";
  if (chosen == "always") return "Always";
  return "IfNotPresent";
}

rt::Result<std::optional<int64_t>> resolveUser(const config::Kubernetes& kc,
                                               const std::optional<std::string>& user,
                                               std::string_view what) {
  if (!user || user->empty()) return std::nullopt;
  const std::string_view trimmed = util::TrimSpace(*user);
  // The group is dropped without being checked: " 1000:1000 " becomes "1000". Without a colon,
  // find gives npos and substr keeps the whole text.
  const std::string_view number = trimmed.substr(0, trimmed.find(':'));
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
  // from_chars stops at the first character that is not a digit, so comparing `end` refuses
  // "12ab". A value of blanks only is refused as an empty number. A leading minus does parse,
  // which is why the range check below also tests for negative IDs.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return rt::Fail(configError(
        fmt::format("{} asks to run as user {}; on Kubernetes the user must be a numeric ID, "
                    "because the cluster cannot resolve a name of the image",
                    what, rt::Quote(trimmed))));
  }
  if (id < 0 || id > kMaxUserID) {
    return rt::Fail(configError(
        fmt::format("{} asks to run as user {}, which Kubernetes does not accept (a user ID is 0 "
                    "to {})",
                    what, id, kMaxUserID)));
  }
  // A non-empty allowed_users decides alone and run_as_user is then not consulted. Without it, a
  // set run_as_user admits exactly that ID, and with neither set any ID in range passes.
  if (!kc.AllowedUsers.empty()) {
    std::vector<std::string> entries;
    for (const std::string& entry : kc.AllowedUsers) entries.emplace_back(util::TrimSpace(entry));
    // Texts are compared, not numbers: "01000" parses to 1000 and is still refused when the list
    // holds "1000". Trimming the entries lets " 1000 " match.
    if (std::find(entries.begin(), entries.end(), number) == entries.end()) {
      return rt::Fail(configError(fmt::format(
          "{} asks to run as user {}, which this runner does not allow (kubernetes.allowed_users: "
          "{})",
          what, id, joined(entries))));
    }
  } else if (kc.RunAsUser && *kc.RunAsUser != id) {
    return rt::Fail(
        configError(fmt::format("{} asks to run as user {}, which this runner does not allow "
                                "(kubernetes.run_as_user is {})",
                                what, id, *kc.RunAsUser)));
  }
  return id;
}

rt::Error applyJobResourceOverrides(config::Kubernetes& kc, const vars::List& variables) {
  for (const ResourceOverride& o : kResourceOverrides) {
    const std::optional<std::string> value = lastValue(variables, o.variable);
    // A blank last value counts as unset and leaves the section's setting in place, even where no
    // ceiling is configured.
    if (!value || util::TrimSpace(*value).empty()) continue;
    // Rows accepted before the failing one stay written, so after an error `kc` may be partly
    // changed.
    if (rt::Error err = applyResourceOverride(kc, o, *value)) return err;
  }
  // This has to wait until all overrides are in. If the section requests 1Gi and the job sets a
  // limit of 512Mi and a request of 256Mi, checking after the limit alone would refuse a valid
  // pair.
  return requestsWithinLimits(kc.Build, variables);
}

namespace {

// Whether the runner's pattern `allowed` (kubernetes.<setting>) lets the job's variable `v`
// through; `refused` says what the variable may not do without it.
rt::Error overwriteAllowed(const std::string& allowed, std::string_view setting,
                           std::string_view refused, const vars::Variable& v) {
  // Tested before allowedBy is called, where an unset setting has to mean refusal and not "no
  // restriction".
  if (allowed.empty()) {
    return configError(
        fmt::format("{} {}: this runner sets no kubernetes.{}", v.Key, refused, setting));
  }
  // The pattern is matched against the whole value: for a selector that includes the key, so
  // "kubernetes.io/arch=*" refuses "pool=big".
  if (!allowedBy(std::span(&allowed, 1), v.Value)) {
    return configError(fmt::format("{} = {} is not allowed by kubernetes.{} ({})", v.Key,
                                   rt::Quote(v.Value), setting, allowed));
  }
  return {};
}

// A job's node-selector variable `v` (key=value) into `selector`, when the runner allows it.
rt::Error overrideNodeSelector(const config::Kubernetes& kc, const vars::Variable& v,
                               std::map<std::string, std::string>& selector) {
  if (rt::Error err =
          overwriteAllowed(kc.NodeSelectorOverwriteAllowed, "node_selector_overwrite_allowed",
                           "cannot choose a node", v)) {
    return err;
  }
  // The split is at the first "=": "a=b=c" gives the key "a" and the value "b=c", which the value
  // check then refuses.
  const size_t eq = v.Value.find('=');
  if (eq == std::string::npos) return configError(fmt::format("{} must be key=value", v.Key));
  std::string key = v.Value.substr(0, eq);
  std::string value = v.Value.substr(eq + 1);
  if (!kube::ValidLabelKey(key)) {
    return configError(fmt::format(
        "{} = {}: {} is not a valid node label key (a name of at most 63 letters, digits, "
        "\"-\", \"_\" or \".\" that begins and ends with a letter or digit, with an "
        "optional DNS subdomain and \"/\" before it)",
        v.Key, rt::Quote(v.Value), rt::Quote(key)));
  }
  if (!kube::ValidLabelValue(value)) {
    return configError(fmt::format(
        "{} = {}: {} is not a valid node label value (at most 63 letters, digits, \"-\", "
        "\"_\" or \".\", beginning and ending with a letter or digit)",
        v.Key, rt::Quote(v.Value), rt::Quote(value)));
  }
  // Replaces the section's entry or that of an earlier variable with the same key; other keys are
  // kept.
  selector[std::move(key)] = std::move(value);
  return {};
}

// A job's toleration variable `v` into `tolerations`, when the runner allows it.
rt::Error addToleration(const config::Kubernetes& kc, const vars::Variable& v,
                        std::vector<std::string>& tolerations) {
  if (rt::Error err =
          overwriteAllowed(kc.TolerationsOverwriteAllowed, "tolerations_overwrite_allowed",
                           "cannot add a toleration", v)) {
    return err;
  }
  // The text is added unparsed, after the section's own entries; scheduling parses the whole list
  // at the end.
  tolerations.push_back(v.Value);
  return {};
}

}  // namespace

rt::Result<Scheduling> scheduling(const config::Kubernetes& kc, const vars::List& variables) {
  std::map<std::string, std::string> selector = kc.NodeSelector;
  // An otherwise default section that only carries the merged list, because ParsedTolerations is a
  // member that reads its own object's Tolerations. `kc` itself stays unchanged.
  config::Kubernetes tolerations;
  tolerations.Tolerations = kc.Tolerations;
  // Every matching variable is checked, not just the last of a name, so a forbidden value is
  // refused even when an allowed one follows it.
  for (const vars::Variable& v : variables) {
    rt::Error err;
    if (v.Key.starts_with(kNodeSelectorPrefix)) {
      err = overrideNodeSelector(kc, v, selector);
    } else if (v.Key.starts_with(kTolerationPrefix)) {
      err = addToleration(kc, v, tolerations.Tolerations);
    }
    if (err) return rt::Fail(err);
  }
  Scheduling out;
  if (!selector.empty()) out.NodeSelector = std::move(selector);
  out.Tolerations = tolerations.ParsedTolerations();
  return out;
}

}  // namespace brelmoth::executor::kubernetes
