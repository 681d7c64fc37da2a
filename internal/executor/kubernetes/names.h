// Names and labels of the objects the Kubernetes executor creates for a job, and the process-wide
// set of active jobs whose objects the cleaners leave alone.
//
// Everything here is a pure function apart from randomSuffix (secure random source) and the set
// of active jobs, which has one lock held only for a single insertion, removal or lookup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/kubernetes.h"

namespace brelmoth::executor::kubernetes {

using Labels = std::map<std::string, std::string>;

// The runner's label domain followed by `suffix`: LabelKey("/job-id") is "brelmoth.com/job-id".
std::string LabelKey(std::string_view suffix);

// The labels of every object of a job: managed-by, runner, job-id, and system-id, project-id and
// pod when those are not empty.
Labels jobLabels(std::string_view short_token, std::string_view system_id,
                 std::string_view pod_name, int64_t job_id, std::string_view project_id);

// `text` as a valid label value: every character other than an ASCII letter, digit, "-", "_" or
// "." becomes one "-", the ends are trimmed of "-", "_" and ".", at most 63 characters are kept;
// "unknown" when nothing is left.
std::string labelValue(std::string_view text);

// `text` lower-cased with only letters, digits and single inner "-" ("-", ".", "/" and "_" become
// "-", everything else is dropped), at most `max` characters, never ending in "-". May be empty.
std::string dnsName(std::string_view text, size_t max);

// `n` lower-case hexadecimal characters from the secure random source; n times "0" when the
// source fails.
std::string randomSuffix(size_t n);

// "vorlank-<token>-<job>" cut to 50, then "-" and 6 random characters.
std::string PodName(std::string_view short_token, int64_t job_id);
// "<prefix><job>" cut to 50, then "-" and 6 random characters.
std::string NamespaceName(std::string_view prefix, int64_t job_id);
// The section's namespace_prefix, or the default one when it is empty.
std::string_view jobNamespacePrefix(const config::Kubernetes& section);
// Whether NamespaceName(prefix, id) could have given `name` for some job ID. The cleaners
// delete only namespaces named so: a job can read the labels and copy them onto any namespace
// it may edit, so labels alone would let it have another namespace deleted.
bool IsNamespaceName(std::string_view prefix, std::string_view name);
// "svc-<index>", then "-" and the first alias made a name (at most 40) when that is not empty.
std::string serviceContainerName(size_t index, const std::vector<std::string>& aliases);

// The set of active jobs, keyed by the runner's short token and the job ID.
void markActive(std::string_view short_token, int64_t job_id);
void markDone(std::string_view short_token, int64_t job_id);
bool isActive(std::string_view short_token, int64_t job_id);

}  // namespace brelmoth::executor::kubernetes
