// Names and labels of the Engine objects a Docker job creates.
//
// Every object of a job is named from one per-job prefix, "brelmoth-job-<job ID>-<8 hex>", and
// carries the job's labels plus a role label, so that a later runner process can find what a
// killed one left (Sweep) without touching another runner's or another machine's objects.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/executor/job.h"

namespace brelmoth::executor::docker {

// Role label values.
inline constexpr std::string_view kRoleNetwork = "network";
inline constexpr std::string_view kRoleVolume = "volume";
inline constexpr std::string_view kRoleFiles = "files";
inline constexpr std::string_view kRoleService = "service";
inline constexpr std::string_view kRoleBuild = "build";
inline constexpr std::string_view kRoleProbe = "probe";

// executor::kLabelPrefix followed by `suffix`, e.g. LabelKey(".runner.role").
std::string LabelKey(std::string_view suffix);

// "brelmoth-job-<job_id>-<random_hex>"; `random_hex` is 8 lower-case hexadecimal digits.
std::string NamePrefix(int64_t job_id, std::string_view random_hex);

// A stage name as it appears in container names: lower case, and one "-" for every character
// other than "-", digits and lower-case letters ("step_script" -> "step-script").
std::string StageNamePart(std::string_view stage);

// The name of a step container: "<prefix>-<stage name part>-<step>".
std::string StepContainerName(std::string_view prefix, std::string_view stage, int step);

// A new map of the job's labels with the role label added.
std::map<std::string, std::string> RoleLabels(const std::map<std::string, std::string>& job_labels,
                                              std::string_view role);

// The label filters ("key=value") that select the objects of one runner of one machine.
std::map<std::string, std::string> SweepLabels(std::string_view system_id,
                                               std::string_view short_token);

}  // namespace brelmoth::executor::docker
