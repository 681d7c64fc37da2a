/*
 * Formats the strings by which a job's Engine objects are named, labelled and found again. The
 * functions keep no state: StepContainerName passes the stage through StageNamePart before joining
 * it to the prefix, and both label functions build their keys with LabelKey, so they share one
 * label prefix.
 */
#include "internal/executor/docker/names.h"

#include <fmt/format.h>

namespace brelmoth::executor::docker {

std::string LabelKey(std::string_view suffix) {
  return fmt::format("{}{}", executor::kLabelPrefix, suffix);
}

std::string NamePrefix(int64_t job_id, std::string_view random_hex) {
  return fmt::format("brelmoth-job-{}-{}", job_id, random_hex);
}

std::string StageNamePart(std::string_view stage) {
  std::string out;
  out.reserve(stage.size());
  for (char c : stage) {
    // A UTF-8 continuation byte belongs to the character already replaced.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    // Folding comes before the test below, so "Pre Get_Sources" becomes "pre-get-sources".
    // Explicit ranges keep the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    out.push_back(kept ? c : '-');
  }
  return out;
}

std::string StepContainerName(std::string_view prefix, std::string_view stage, int step) {
  return fmt::format("{}-{}-{}", prefix, StageNamePart(stage), step);
}

std::map<std::string, std::string> RoleLabels(const std::map<std::string, std::string>& job_labels,
                                              std::string_view role) {
  std::map<std::string, std::string> labels = job_labels;
  // The assignment replaces a role label that the job labels may already carry.
  labels[LabelKey(".runner.role")] = std::string(role);
  return labels;
}

std::map<std::string, std::string> SweepLabels(std::string_view system_id,
                                               std::string_view short_token) {
  return {{LabelKey(".runner.managed"), "true"},
          {LabelKey(".runner.system-id"), std::string(system_id)},
          {LabelKey(".runner.short-token"), std::string(short_token)}};
}

}  // namespace brelmoth::executor::docker
