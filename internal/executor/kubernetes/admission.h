// What a job may ask of a Kubernetes runner: allowed images, pull policies, the numeric user of
// an image, resource overrides and node choice from VORLANK_KUBERNETES_ variables. Every refusal
// is a configError whose text names the job's variable or image and the section key that refuses
// it. Overrides are written only into the caller's copy of the section.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/kubernetes.h"
#include "internal/rt/error.h"
#include "internal/vars/vars.h"

namespace brelmoth::executor::kubernetes {

// An executor Error with reason runner_configuration_error around `text`.
rt::Error configError(std::string text);
// An executor Error with `reason` (runner_system_failure when empty) around `text`.
rt::Error executorError(std::string_view reason, std::string text);

// Whether `patterns` is empty or one of them matches the whole `text`; a pattern that does not
// compile matches nothing.
bool allowedBy(std::span<const std::string> patterns, std::string_view text);

// The Kubernetes pull policy ("Always", "Never", "IfNotPresent") for the policies `asked` by
// `what` ("the job", "the service <image>").
rt::Result<std::string> pullPolicyFor(const config::Kubernetes& kc,
                                      std::span<const std::string> asked, std::string_view what);

// The numeric user that `what` asks for ("1000" or "1000:1000"); nullopt when it asks for none.
rt::Result<std::optional<int64_t>> resolveUser(const config::Kubernetes& kc,
                                               const std::optional<std::string>& user,
                                               std::string_view what);

// Applies the VORLANK_KUBERNETES_{CPU,MEMORY,EPHEMERAL_STORAGE}_{LIMIT,REQUEST} variables to the
// build class of `kc`, within the section's ceilings.
rt::Error applyJobResourceOverrides(config::Kubernetes& kc, const vars::List& variables);

struct Scheduling {
  std::optional<std::map<std::string, std::string>> NodeSelector;  // absent when empty
  std::vector<config::ParsedToleration> Tolerations;
};

// The pod's node selector and tolerations: the section's, changed by the job's
// VORLANK_KUBERNETES_NODE_SELECTOR_ and VORLANK_KUBERNETES_TOLERATION_ variables in list order.
rt::Result<Scheduling> scheduling(const config::Kubernetes& kc, const vars::List& variables);

}  // namespace brelmoth::executor::kubernetes
