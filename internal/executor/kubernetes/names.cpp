/*
 * Turns free text such as tokens, project IDs, prefixes and aliases into strings usable as
 * Kubernetes names and label values, and tracks running jobs in a locked set. Pod and namespace
 * names pass through dnsName, which also enforces the length cut, and then gain a random suffix;
 * label values go through the more permissive labelValue. IsNamespaceName works backwards,
 * rebuilding the fixed part with dnsName and checking the rest, so it has to change together with
 * NamespaceName.
 */
#include "internal/executor/kubernetes/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "internal/config/kubernetes.h"
#include "internal/rt/crypto.h"

namespace brelmoth::executor::kubernetes {
namespace {

bool isLabelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The length of the UTF-8 sequence at the start of `s`; 1 for a byte that begins none.
size_t utf8Length(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto lead = static_cast<unsigned char>(s[0]);
  size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  // A sequence cut off by the end of the text counts as one stray byte, which keeps remove_prefix
  // in labelValue within bounds.
  if (n == 0 || s.size() < n) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string_view trimLabelEnds(std::string_view s) {
  const size_t begin = s.find_first_not_of("-_.");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of("-_.") - begin + 1);
}

std::string_view trimDashes(std::string_view s) {
  const size_t begin = s.find_first_not_of('-');
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of('-') - begin + 1);
}

struct ActiveJobs {
  std::mutex mu;
  std::set<std::pair<std::string, int64_t>, std::less<>> jobs;  // guarded by mu
};

ActiveJobs& activeJobs() {
  static ActiveJobs* active = new ActiveJobs();  // never destroyed: used until the process ends
  return *active;
}

}  // namespace

std::string LabelKey(std::string_view suffix) {
  return fmt::format("{}{}", config::kKubernetesLabelDomain, suffix);
}

Labels jobLabels(std::string_view short_token, std::string_view system_id,
                 std::string_view pod_name, int64_t job_id, std::string_view project_id) {
  Labels labels{
      {LabelKey("/managed-by"), "vorlank-runner"},
      {LabelKey("/runner"), labelValue(short_token)},
      {LabelKey("/job-id"), std::to_string(job_id)},
  };
  if (!system_id.empty()) labels[LabelKey("/system-id")] = labelValue(system_id);
  if (!project_id.empty()) labels[LabelKey("/project-id")] = labelValue(project_id);
  // Stored without labelValue, so the caller must pass a valid label value. PodName's results
  // qualify: they hold only letters, digits and "-", and stay under 63 characters.
  if (!pod_name.empty()) labels[LabelKey("/pod")] = std::string(pod_name);
  return labels;
}

std::string labelValue(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    if (isLabelChar(static_cast<unsigned char>(text[0]))) {
      out += text[0];
      text.remove_prefix(1);
    } else {
      out += '-';
      text.remove_prefix(utf8Length(text));
    }
  }
  std::string_view value = trimLabelEnds(out);
  // The second trim is needed because the cut can expose a separator at the new end. `out` is pure
  // ASCII by now, so cutting by bytes splits no character.
  if (value.size() > 63) value = trimLabelEnds(value.substr(0, 63));
  return value.empty() ? "unknown" : std::string(value);
}

std::string dnsName(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-' || c == '.' || c == '/' || c == '_') {
      // Runs collapse and a dropped character leaves no gap: "My_/App!" becomes "my-app".
      if (out.empty() || out.back() != '-') out += '-';
    }
  }
  std::string_view name = trimDashes(out);
  if (name.size() > max) name = trimDashes(name.substr(0, max));
  return std::string(name);
}

std::string randomSuffix(size_t n) {
  // Rounds up for odd lengths: n = 5 asks for 3 bytes, and the sixth digit is cut off.
  auto hex = rt::RandomHex((n + 1) / 2);
  return hex ? hex->substr(0, n) : std::string(n, '0');
}

std::string PodName(std::string_view short_token, int64_t job_id) {
  const std::string base =
      dnsName(fmt::format("vorlank-{}-{}", dnsName(short_token, 12), job_id), 50);
  return fmt::format("{}-{}", base, randomSuffix(6));
}

std::string NamespaceName(std::string_view prefix, int64_t job_id) {
  return fmt::format("{}-{}", dnsName(fmt::format("{}{}", prefix, job_id), 50), randomSuffix(6));
}

std::string_view jobNamespacePrefix(const config::Kubernetes& section) {
  return section.NamespacePrefix.empty() ? config::kDefaultNamespacePrefix
                                         : std::string_view(section.NamespacePrefix);
}

bool IsNamespaceName(std::string_view prefix, std::string_view name) {
  // Both limits repeat the numbers in NamespaceName and must stay equal to them.
  constexpr size_t kBaseMax = 50;
  constexpr size_t kSuffix = 6;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  // The shortest match has 8 characters: one of base, the dash and the suffix.
  if (name.size() < kSuffix + 2 || name[name.size() - kSuffix - 1] != '-') return false;
  if (!std::ranges::all_of(name.substr(name.size() - kSuffix), isHex)) return false;
  const std::string_view base = name.substr(0, name.size() - kSuffix - 1);
  // Digits pass through dnsName unchanged and never join a "-", so every job's name starts
  // with what dnsName makes of the prefix in front of a digit, and the digits follow.
  std::string lead = dnsName(fmt::format("{}0", prefix), std::string::npos);
  // The added digit protects a trailing dash from trimming: "ci_" gives "ci-0" and then "ci-",
  // where dnsName("ci_") alone would give "ci".
  lead.pop_back();
  // A lead this long pushes the whole job ID past the cut, so only an exact match counts.
  if (lead.size() >= kBaseMax)
    return base == trimDashes(std::string_view(lead).substr(0, kBaseMax));
  // The cut may drop digits: after a lead of 48 characters, job 12345 keeps only "12".
  return base.size() > lead.size() && base.size() <= kBaseMax && base.starts_with(lead) &&
         std::ranges::all_of(base.substr(lead.size()), isDigit);
}

// The index keeps names distinct when two services share an alias or an alias reduces to nothing.
std::string serviceContainerName(size_t index, const std::vector<std::string>& aliases) {
  const std::string alias = aliases.empty() ? std::string() : dnsName(aliases.front(), 40);
  if (alias.empty()) return fmt::format("svc-{}", index);
  return fmt::format("svc-{}-{}", index, alias);
}

void markActive(std::string_view short_token, int64_t job_id) {
  ActiveJobs& active = activeJobs();
  std::lock_guard lock(active.mu);
  active.jobs.emplace(std::string(short_token), job_id);
}

// Entries are not counted: one call undoes any number of markActive calls for the job, and an
// unknown job is ignored.
void markDone(std::string_view short_token, int64_t job_id) {
  ActiveJobs& active = activeJobs();
  std::lock_guard lock(active.mu);
  active.jobs.erase(std::pair<std::string, int64_t>(short_token, job_id));
}

// The lock is released on return, so the answer may already be outdated when the caller acts on
// it.
bool isActive(std::string_view short_token, int64_t job_id) {
  ActiveJobs& active = activeJobs();
  std::lock_guard lock(active.mu);
  return active.jobs.contains(std::pair<std::string, int64_t>(short_token, job_id));
}

}  // namespace brelmoth::executor::kubernetes
