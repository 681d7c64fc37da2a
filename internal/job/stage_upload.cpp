// Stages 9 and 10: the job's caches and artifacts, gathered by one walk of the project directory
// per stage into archives in the job's work directory, then uploaded and removed.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "internal/api/errors.h"
#include "internal/archive/dispatch.h"
#include "internal/archive/report_collector.h"
#include "internal/archive/selector.h"
#include "internal/archive/zip_collector.h"
#include "internal/backoff/backoff.h"
#include "internal/job/run.h"
#include "internal/mask/mask.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"

namespace brelmoth::job {
namespace {

// Opens `path` for reading, hands the descriptor to `action` and closes it afterwards.
rt::Error withFile(const std::string& path, const std::function<rt::Error(int fd)>& action) {
  // The descriptor stays open for the whole of action. Uploads run their retries inside it, so the
  // attempts share one descriptor. O_CLOEXEC keeps it from leaking into programs the runner starts
  // meanwhile.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::PathError("open", path, errno);
  return action(fd.Get());
}

// One archive in progress. The collector is aborted (its file removed) unless it was finished,
// so that no archive outlives its stage, whichever way the stage ends.
struct Pending {
  Pending(std::unique_ptr<archive::Collector> c, archive::ReportCollector* r)
      : collector(std::move(c)), report(r) {}
  // Moving empties the source's collector, so when the vector grows, the destructors of the
  // moved-from elements find null and abort nothing.
  Pending(Pending&&) = default;
  Pending& operator=(Pending&&) = default;
  // This also runs after Finish and after abortAll, so Abort has to tolerate both.
  ~Pending() {
    if (collector) collector->Abort();
  }
  std::unique_ptr<archive::Collector> collector;
  archive::ReportCollector* report = nullptr;  // the same collector, for report formats
  // Set by archiveCaches only; it points into p_.Cache, which must outlive this object.
  const api::Cache* cache = nullptr;
  // The counterpart for uploadArtifacts, pointing into p_.Artifacts.
  const api::Artifact* artifact = nullptr;
};

// The pointers are borrowed: pending keeps ownership and has to outlive the walk that uses them.
std::vector<archive::Collector*> collectorsOf(const std::vector<Pending>& pending) {
  std::vector<archive::Collector*> out;
  for (const Pending& p : pending) out.push_back(p.collector.get());
  return out;
}

void abortAll(std::vector<Pending>& pending) {
  for (Pending& p : pending) p.collector->Abort();
}

}  // namespace

// Makes up to three attempts, with pauses that start at one second and are capped at ten, and
// repeats only errors that api::Retryable accepts. The attempt may run more than once, so callers
// build the request outside it and overwrite their result inside it.
rt::Error retryCall(const rt::Scope& scope, const backoff::Attempt& attempt) {
  constexpr rt::Duration kFirstDelay = std::chrono::seconds(1);
  constexpr rt::Duration kMaxDelay = std::chrono::seconds(10);
  constexpr int kAttempts = 3;
  return backoff::Retry(scope, kFirstDelay, kMaxDelay, kAttempts, rt::Duration::zero(),
                        api::Retryable, attempt);
}

// Feeds all collectors from a single pass, so a large project is read through once however many
// archives are being made. The dispatch lives on this stack frame and both callbacks refer to it,
// so they must not be kept after Walk returns.
rt::Error JobRun::walk(const rt::Scope& scope, std::vector<archive::Collector*> collectors) {
  archive::Dispatch dispatch{.Collectors = std::move(collectors),
                             .Warn = [this](const std::string& text) { log_->Warn(text); }};
  return exe_->Walk(
      scope, [&dispatch](std::string_view dir) { return dispatch.MayDescend(dir); },
      [&](const archive::Entry& entry, const archive::OpenFunc& open) -> rt::Error {
        // A walk of a large project stops as soon as the stage's scope ends.
        if (scope.Done()) return scope.Err();
        return dispatch.Visit(entry, open);
      });
}

// Works in three steps: choose the caches and open a collector for each, fill them all in one
// walk, then finish, upload and remove them one by one. It returns nothing because a cache that
// cannot be stored does not fail the job; the log is the only trace.
void JobRun::archiveCaches(const rt::Scope& finishing, bool success) {
  // A missing or empty upload URL counts like a pull policy, so such a cache is also logged as
  // skipped due to policy.
  auto uploads = [](const api::Cache& c) {
    return c.Policy != "pull" && c.UploadURL && !c.UploadURL->empty();
  };
  // The tracked files are asked for only when a cache that may upload wants untracked files. The
  // cache's When is not considered yet, so the set may be loaded for a cache that is skipped
  // below.
  const bool need_tracked = std::any_of(p_.Cache.begin(), p_.Cache.end(), [&](const api::Cache& c) {
    return c.Untracked && uploads(c);
  });
  archive::TrackedSet tracked;
  if (need_tracked) tracked = exe_->Tracked(finishing);

  // Declared after tracked, and so destroyed before it, because the selectors inside the
  // collectors were given a pointer to that set.
  std::vector<Pending> pending;
  for (const api::Cache& cache : p_.Cache) {
    if (!uploads(cache)) {
      log_->Println("", fmt::format("Not uploading cache {} due to policy", cache.Key));
      continue;
    }
    if (!whenMatches(cache.When, success)) {
      log_->Println(
          "", fmt::format("Not uploading cache {} due to cache:when {}", cache.Key, cache.When));
      continue;
    }
    rt::Error bad;
    std::vector<std::string> paths = expandAll(cache.Paths, bad);
    // Testing once after expandAll is enough, as bad keeps the first error. Only this cache is
    // dropped, and the others are still archived.
    if (bad) {
      log_->Warn(fmt::format("cache {}: {}", cache.Key, bad));
      continue;
    }
    auto [selector, warnings] = archive::NewSelector(
        std::move(paths), {}, cache.Untracked, job_.ProjectDir, need_tracked ? &tracked : nullptr);
    for (const std::string& w : warnings) log_->Warn(w);
    auto zip = archive::NewZipCollector(host_work_, std::move(selector), cache.MaxSizeBytes);
    if (!zip) {
      log_->Warn(fmt::format("cache {}: {}", cache.Key, zip.error()));
      continue;
    }
    pending.emplace_back(std::move(*zip), nullptr).cache = &cache;
  }
  // Spares the walk through the project when every cache was skipped.
  if (pending.empty()) return;

  // The archives are all fed by the same walk, so an error in it leaves each of them incomplete
  // and none is uploaded.
  if (rt::Error err = walk(finishing, collectorsOf(pending))) {
    abortAll(pending);
    log_->Warn(fmt::format("Creating the cache failed: {}", err));
    return;
  }

  for (Pending& p : pending) {
    const api::Cache& cache = *p.cache;
    auto out = p.collector->Finish();
    if (!out) {
      // Finish fails for one archive at a time. An empty match and an oversized archive get
      // messages of their own, and in each case the loop goes on to the next cache.
      if (rt::Is(out.error(), archive::ErrNoMatchingFiles)) {
        log_->Warn(
            fmt::format("cache {}: no matching files; the cache is not uploaded", cache.Key));
      } else if (rt::Is(out.error(), archive::ErrArchiveTooLarge)) {
        log_->Warn(fmt::format("cache {} is larger than {} bytes; the cache is not uploaded",
                               cache.Key, cache.MaxSizeBytes));
      } else {
        log_->Warn(fmt::format("cache {}: {}", cache.Key, out.error()));
      }
      continue;
    }
    log_->Println(kGreen, fmt::format("Created cache {} ({} files, {} bytes)", cache.Key,
                                      out->Files, out->Size));
    // The error that comes out is either the failed open or the result of the retried upload; both
    // are handled together below.
    rt::Error err = withFile(out->Path, [&](int fd) {
      const api::UploadFile file{.Fd = fd, .Size = out->Size, .Sha256 = out->Sha256};
      return retryCall(finishing, [&](int) {
        auto sent = s_.API->UploadCache(finishing, *cache.UploadURL, p_.Token, file);
        return sent ? rt::Error() : sent.error();
      });
    });
    // Removed before the error is looked at, so the archive is gone on every path and does not
    // take up disk space while the next one uploads.
    removeFile(out->Path);
    if (err) {
      if (finishing.Done()) return;  // the rest are aborted on the way out
      log_->Warn(fmt::format("Uploading cache {} failed: {}", cache.Key,
                             mask::RedactURLCredentials(err.Message())));
      continue;
    }
    log_->Println("", fmt::format("Uploaded cache {}", cache.Key));
  }
}

// Unlike the cache stage, this one reports failures. An error while setting up or walking ends it
// at once, but after the walk each artifact gets its turn and the first error is returned at the
// end. If the second and third of three fail, the first is still uploaded and the second's error
// is returned.
rt::Error JobRun::uploadArtifacts(const rt::Scope& finishing, bool success) {
  std::vector<const api::Artifact*> artifacts;
  for (const api::Artifact& a : p_.Artifacts) {
    if (whenMatches(a.When, success)) artifacts.push_back(&a);
  }
  // Looks only at artifacts that passed the When test, so a skipped one does not cause the tracked
  // files to be loaded.
  const bool need_tracked = std::any_of(artifacts.begin(), artifacts.end(),
                                        [](const api::Artifact* a) { return a->Untracked; });
  archive::TrackedSet tracked;
  if (need_tracked) tracked = exe_->Tracked(finishing);

  std::vector<Pending> pending;
  for (const api::Artifact* a : artifacts) {
    rt::Error bad;
    std::vector<std::string> paths = expandAll(a->Paths, bad);
    std::vector<std::string> exclude = expandAll(a->Exclude, bad);
    // Collectors opened in earlier rounds are aborted by the Pending destructors on this return
    // and on the two below.
    if (bad) return rt::Wrapf(bad, "{} artifact", a->ArtifactType);
    auto [selector, warnings] =
        archive::NewSelector(std::move(paths), std::move(exclude), a->Untracked, job_.ProjectDir,
                             need_tracked ? &tracked : nullptr);
    for (const std::string& w : warnings) log_->Warn(fmt::format("{}: {}", a->ArtifactType, w));
    // Every format other than zip goes to a report collector. Neither kind is given a limit from
    // the payload; the server's limit is applied in uploadArtifact, once the finished size is
    // known.
    if (a->ArtifactFormat == "zip") {
      auto zip = archive::NewZipCollector(host_work_, std::move(selector), 0);
      if (!zip) return zip.error();
      pending.emplace_back(std::move(*zip), nullptr).artifact = a;
    } else {
      auto report =
          archive::NewReportCollector(host_work_, std::move(selector), a->ArtifactFormat, 0);
      if (!report) return report.error();
      // Taken before the unique_ptr is moved into the Pending. It stays valid afterwards because
      // the move passes on the same object.
      archive::ReportCollector* raw = report->get();
      pending.emplace_back(std::move(*report), raw).artifact = a;
    }
  }

  if (rt::Error err = walk(finishing, collectorsOf(pending))) {
    abortAll(pending);
    // The original error is kept as the cause, so that a caller can still test for it behind the
    // new text.
    return rt::Error::WithCause(fmt::format("collecting artifacts failed: {}", err), err);
  }

  rt::Error kept;
  for (Pending& p : pending) {
    const api::Artifact& a = *p.artifact;
    auto out = p.collector->Finish();
    if (!out) {
      // Matching nothing is only a warning and does not set kept, so it does not make the stage
      // fail.
      if (rt::Is(out.error(), archive::ErrNoMatchingFiles)) {
        log_->Warn(fmt::format(
            "{}: no matching files. Ensure that the artifact path is relative to the working "
            "directory ({})",
            a.ArtifactType, job_.ProjectDir));
      } else if (!kept) {
        kept = rt::Error::WithCause(fmt::format("{} artifact: {}", a.ArtifactType, out.error()),
                                    out.error());
      }
      continue;
    }
    log_->Println("", fmt::format("{}: found {} matching artifact files and directories",
                                  a.ArtifactType, out->Files));
    rt::Error err = uploadArtifact(finishing, p.report, a, *out);
    removeFile(out->Path);
    // Later errors do not replace the first one, and the loop goes on so that the remaining
    // artifacts are still uploaded.
    if (err && !kept) kept = err;
  }
  return kept;
}

// Expands the names, asks the server for permission and the limit, and only then sends the file.
// The archive must be finished, since its size and hash go into the requests; removing it is left
// to the caller. The report is null for zip artifacts.
rt::Error JobRun::uploadArtifact(const rt::Scope& scope, const archive::ReportCollector* report,
                                 const api::Artifact& artifact, const archive::Output& archived) {
  std::string first_report;
  if (report != nullptr) {
    const std::vector<std::string> names = report->Names();
    // Taking the smallest name makes the choice independent of the order of the walk: "b.xml" and
    // "a.xml" give "a.xml" either way. The test for emptiness must come first, since min_element
    // would otherwise return the end iterator, which cannot be dereferenced.
    if (!names.empty()) first_report = *std::min_element(names.begin(), names.end());
  }
  const std::string& type = artifact.ArtifactType;
  const std::string& format = artifact.ArtifactFormat;
  rt::Error bad;
  const std::string name = expand(artifact.Name, bad);
  const std::string expire_in = artifact.ExpireIn ? expand(*artifact.ExpireIn, bad) : std::string();
  if (bad) return rt::Wrapf(bad, "{} artifact", type);
  const std::string filename = archive::ArtifactFilename(name, type, format, first_report);

  // Asking first means that an archive over the limit is turned down before its bytes are sent.
  auto max = authorize(scope, archived.Size, artifact);
  if (!max) return max.error();
  // A limit of 0 sets no bound. With a limit of 400 an archive of 500 bytes is refused, while one
  // of exactly 400 passes.
  if (*max > 0 && *max < archived.Size) {
    return rt::Errorf("{} artifact is too large: {} bytes, the limit is {} bytes", type,
                      archived.Size, *max);
  }

  // Lives outside the lambdas so that the final log line can use the answer of the attempt that
  // succeeded.
  api::ArtifactUploadResponse answer;
  rt::Error err = withFile(archived.Path, [&](int fd) {
    const api::ArtifactUpload upload{
        .File = {.Fd = fd, .Size = archived.Size, .Sha256 = archived.Sha256},
        .ArtifactType = type,
        .ArtifactFormat = format,
        .Filename = filename,
        .ExpireIn = expire_in};
    return retryCall(scope, [&](int) {
      auto sent = s_.API->UploadArtifact(scope, p_.ID, p_.Token, upload);
      if (!sent) return sent.error();
      answer = std::move(*sent);
      return rt::Error();
    });
  });
  if (err) {
    // The server can still refuse the body as too large after it authorized the upload, so 413 is
    // handled here as well as in authorize.
    if (api::StatusOf(err) == 413) {
      return rt::Errorf("{} artifact is too large for the server ({} bytes)", type, archived.Size);
    }
    return rt::Errorf("uploading the {} artifact failed: {}", type,
                      mask::RedactURLCredentials(err.Message()));
  }
  log_->Println(kGreen, fmt::format("Uploading artifacts as {} to coordinator... 201 Created  "
                                    "id={} file_type={} size={}",
                                    rt::Quote(format), answer.ID, answer.FileType, answer.Size));
  return {};
}

// Returns the size limit the server answers with, which uploadArtifact compares with the archive
// itself. A refusal for size can thus come as an error from here or from that comparison.
rt::Result<int64_t> JobRun::authorize(const rt::Scope& scope, int64_t size,
                                      const api::Artifact& artifact) {
  const api::ArtifactsAuthorizeRequest request{.ArtifactType = artifact.ArtifactType,
                                               .ArtifactFormat = artifact.ArtifactFormat,
                                               .Filesize = size};
  int64_t max = 0;
  rt::Error err = retryCall(scope, [&](int) {
    auto answer = s_.API->AuthorizeArtifact(scope, p_.ID, p_.Token, request);
    if (!answer) return answer.error();
    max = *answer;
    return rt::Error();
  });
  if (!err) return max;
  // The typed error is needed for the server's own message, which is added to the text. Other
  // failures are wrapped below with the original as their cause.
  if (const auto* e = rt::As<api::Error>(err); e != nullptr && e->StatusCode == 413) {
    return rt::Fail(rt::Errorf("{} artifact is too large: {} bytes ({})", artifact.ArtifactType,
                               size, e->Message));
  }
  return rt::Fail(rt::Error::WithCause(
      fmt::format("authorizing the {} artifact upload failed: {}", artifact.ArtifactType, err),
      err));
}

}  // namespace brelmoth::job
