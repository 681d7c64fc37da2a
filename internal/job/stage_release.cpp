// Stage 7: the job's release, created by the coordinator from the payload's release record with
// the job's variables expanded.
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/executor/errors.h"
#include "internal/job/run.h"

namespace brelmoth::job {
namespace {

// Builds a second release record with expanded texts, may replace the description with the
// contents of a file, and sends the result through retryCall. Expansion errors gather in one
// variable, which is tested before a file is read or a request is sent. The description is first
// tried as a path in the project and stays plain text if no such file can be read.
constexpr int64_t kDescriptionLimit = 1048576;
constexpr size_t kMaxPathLength = 4096;

}  // namespace

bool looksLikeRelativePath(std::string_view text) {
  if (text.empty() || text.size() > kMaxPathLength) return false;
  // The length is given because the set contains a NUL, at which a view built from the bare
  // literal would end.
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  return !text.starts_with('/') && text.find("://") == std::string_view::npos;
}

std::optional<std::string> JobRun::expandPtr(const std::optional<std::string>& text,
                                             rt::Error& err) const {
  if (!text) return std::nullopt;
  std::string expanded = expand(*text, err);
  // A text that expands to nothing becomes absent rather than an empty string. A failed expansion
  // ends here too, and only err tells the two apart.
  if (expanded.empty()) return std::nullopt;
  return expanded;
}

rt::Error JobRun::createRelease(const rt::Scope& main) {
  // The payload must hold a release when this runs, as the optional is not tested.
  const api::Release& in = *p_.Release;
  api::Release release;
  rt::Error bad;
  release.TagName = expand(in.TagName, bad);
  release.Name = expandPtr(in.Name, bad);
  release.Ref = expandPtr(in.Ref, bad);
  release.ReleasedAt = expandPtr(in.ReleasedAt, bad);
  release.TagMessage = expandPtr(in.TagMessage, bad);
  release.Milestones = expandAll(in.Milestones, bad);
  for (const api::ReleaseLink& link : in.Assets.Links) {
    release.Assets.Links.push_back(api::ReleaseLink{
        .Name = expand(link.Name, bad),
        .URL = expand(link.URL, bad),
        .Filepath = expandPtr(link.Filepath, bad),
        .LinkType = link.LinkType.empty() ? "other" : link.LinkType,
    });
  }
  std::string description = in.Description ? expand(*in.Description, bad) : std::string();
  if (bad) return rt::Wrap(bad, "release");

  if (in.Description) {
    std::string text = std::move(description);
    release.Description = text;
    if (looksLikeRelativePath(text)) {
      std::string_view name = text;
      // Only the name used for reading loses the prefix: "./notes.md" is read as "notes.md". It is
      // a view into text, which therefore has to stay unchanged until the read is done.
      if (name.starts_with("./")) name.remove_prefix(2);
      auto content = exe_->ReadFile(main, name, kDescriptionLimit);
      if (content) {
        log_->Println("", fmt::format("Using the release description from {}", text));
        release.Description = std::move(*content);
      } else if (rt::Is(content.error(), executor::ErrFileTooLarge)) {
        // Only an oversized file stops the release; other read errors leave the expanded text as
        // the description.
        return rt::Errorf("the release description file {} is larger than 1 MiB", text);
      }
    }
  }

  // Needs its own test, since an expansion that yields nothing does not set bad.
  if (release.TagName.empty()) {
    return rt::Error("release: tag_name is empty after variable expansion");
  }

  log_->Println(kGreen, fmt::format("Creating release {}...", release.TagName));
  api::ReleaseResult result;
  rt::Error err = retryCall(main, [&](int) {
    auto [answer, failed] = s_.API->CreateRelease(main, p_.ID, p_.Token, release);
    result = std::move(answer);
    return failed;
  });
  if (err) {
    if (const auto* e = rt::As<api::Error>(err)) {
      return rt::Errorf("creating release {} failed: {} {}: {}", release.TagName, e->StatusCode,
                        e->Code, e->Message);
    }
    return rt::Errorf("creating release {} failed: {}", release.TagName, err);
  }
  const api::ReleaseResponse& r = result.Response;
  // Once the call has succeeded, a status other than 201 is reported as a release that was already
  // there.
  if (result.StatusCode == 201) {
    log_->Println("", fmt::format("Release {} created (released at {})", r.TagName, r.ReleasedAt));
  } else {
    log_->Println("", fmt::format("Release {} already exists with the same content", r.TagName));
  }
  return {};
}

}  // namespace brelmoth::job
