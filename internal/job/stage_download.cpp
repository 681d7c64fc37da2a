// Stages 4 and 5: caches and the artifacts of the jobs this one depends on, downloaded into the
// job's work directory, checked and extracted by the executor.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/api/errors.h"
#include "internal/backoff/backoff.h"
#include "internal/job/run.h"
#include "internal/mask/mask.h"
#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::job {

// Fetches remote archives into temporary files in the work directory and has the executor unpack
// them. Both stages go through download, which hands back the path of a closed file that the
// caller must remove; when it fails, it removes the file itself. Cache trouble is only logged and
// the job goes on, while a dependency that cannot be fetched or unpacked ends its stage. For that
// stage, the returned error is kept for the end of the main scope and other failures are written
// to the Outcome, so a caller has to look at both.
const rt::Error ErrIntegrity("integrity check failed");

namespace {

constexpr rt::Duration kDownloadFirstDelay = std::chrono::seconds(1);
constexpr rt::Duration kDownloadMaxDelay = std::chrono::seconds(10);

// Truncating does not move the file offset, so both calls are needed. After 500 bytes of a broken
// attempt, a truncate alone would make the next write start at offset 500 and leave 500 zero bytes
// in front.
rt::Error rewind(int fd) {
  if (::ftruncate(fd, 0) != 0) return rt::OsError(errno);
  if (::lseek(fd, 0, SEEK_SET) != 0) return rt::OsError(errno);
  return {};
}

// The first check the received bytes fail, in the order that names the most telling one.
bool intact(const api::DownloadResult& got, const std::string& sha256, int64_t size) {
  // Each check is skipped when its expected value is absent, so an empty hash or a size of 0 means
  // there is nothing to compare with.
  if (!got.ServerSha256.empty() && got.ServerSha256 != got.Sha256) return false;
  if (!sha256.empty() && sha256 != got.Sha256) return false;
  if (size > 0 && size != got.Bytes) return false;
  return true;
}

}  // namespace

// Returns an empty string on failure and keeps only the first error in err. Callers can therefore
// run many expansions in a row and test err once, but must do so before using the texts.
std::string JobRun::expand(std::string_view text, rt::Error& err) const {
  auto expanded = vars::Expand(text, resolved_);
  if (expanded) return std::move(*expanded);
  if (!err) err = expanded.error();
  return {};
}

std::vector<std::string> JobRun::expandAll(const std::vector<std::string>& texts,
                                           rt::Error& err) const {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(expand(t, err));
  return out;
}

// Tries the transfer up to `attempts` times, always into the same temporary file. On success the
// file passes to the caller, who has to remove it.
rt::Result<std::string> JobRun::download(const rt::Scope& scope, const std::string& url,
                                         int64_t cap, int attempts, const std::string& sha256,
                                         int64_t size) {
  auto file = rt::CreateTemp(host_work_, "download-*");
  if (!file) return rt::Fail(file.error());
  const int fd = file->fd.Get();

  backoff::Backoff delays;
  delays.Initial = kDownloadFirstDelay;
  delays.Max = kDownloadMaxDelay;
  rt::Error err;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The server's Retry-After is not consulted: these are large objects from a cache or
    // object store, not the coordinator's API.
    if (attempt > 1 && backoff::Sleep(scope, delays.Next())) break;
    // The sink below appends at the current offset, so the remains of a failed attempt must go
    // first. A failure here is a local file error and ends the loop.
    if (rt::Error bad = rewind(fd)) {
      err = bad;
      break;
    }
    auto [got, failed] = s_.API->Download(
        scope, url, p_.Token, [fd](std::string_view bytes) { return rt::WriteAll(fd, bytes); },
        cap);
    if (failed) {
      err = failed;
      // An error that is not retryable ends the loop at once, with err set for the caller to
      // classify.
      if (!api::Retryable(failed).first) break;
      continue;
    }
    if (!intact(got, sha256, size)) {
      // A mismatch counts as a failed attempt and is tried again. ErrIntegrity is kept as the
      // cause so that downloadDependencies can still recognise it behind the longer message.
      err = rt::Error::WithCause(
          fmt::format("{}: size {} sha256 {}", ErrIntegrity.Message(), got.Bytes, got.Sha256),
          ErrIntegrity);
      continue;
    }
    file->fd.Reset();
    return file->path;
  }
  file->fd.Reset();
  removeFile(file->path);
  // When the scope ends during a pause, err still holds the previous attempt's failure and wins
  // over the scope's error. This is why callers ask main.Done() before they interpret the error.
  return rt::Fail(err ? err : scope.Err());
}

void JobRun::restoreCache(const rt::Scope& main) {
  const int attempts = intVariable("RESTORE_CACHE_ATTEMPTS");
  const executor::WarnFunc warn = [this](const std::string& text) { log_->Warn(text); };
  for (const api::Cache& cache : p_.Cache) {
    if (cache.Policy == "push") {
      log_->Println("", fmt::format("Not downloading cache {} due to policy", cache.Key));
      continue;
    }
    for (const api::CacheDownload& d : cache.Downloads) {
      if (main.Done()) return;
      log_->Println(kGreen, fmt::format("Checking cache for {}...", d.Key));
      // No expected hash or size is passed for a cache, so only the hash sent by the server, if
      // there is one, and the size cap apply.
      auto path = download(main, d.URL, cache.MaxSizeBytes, attempts, "", 0);
      if (!path) {
        if (main.Done()) return;
        if (api::StatusOf(path.error()) == 404) {
          log_->Println("", fmt::format("No cache found for {}", d.Key));
        } else {
          log_->Warn(fmt::format("Failed to download cache {}: {}", d.Key,
                                 mask::RedactURLCredentials(path.error().Message())));
        }
        continue;
      }
      rt::Error err = exe_->Extract(main, *path, warn);
      removeFile(*path);
      if (!err) {
        log_->Println(kGreen, fmt::format("Successfully extracted cache {}", d.Key));
        // Leaves only the inner loop: the first download that extracts settles this cache. If the
        // first key gives 404 and the second extracts, a third is not tried.
        break;
      }
      log_->Warn(fmt::format("Failed to extract cache {}: {}", d.Key, err));
    }
  }
}

rt::Error JobRun::downloadDependencies(const rt::Scope& main, Outcome& out) {
  const int attempts = intVariable("ARTIFACT_DOWNLOAD_ATTEMPTS");
  const executor::WarnFunc warn = [this](const std::string& text) { log_->Warn(text); };
  for (const api::Dependency& dep : p_.Dependencies) {
    log_->Println(kGreen, fmt::format("Downloading artifacts for {} ({})...", dep.Name, dep.ID));
    const api::ArtifactsFile& file = dep.ArtifactsFile;
    // The recorded size serves both as the cap while receiving and as the exact size expected
    // afterwards.
    auto path = download(main, dep.DownloadURL, file.Size, attempts, file.Sha256, file.Size);
    if (!path) {
      const rt::Error& err = path.error();
      if (main.Done()) return main.Err();
      log_->Println(kRed, fmt::format("ERROR: Downloading artifacts of {} ({}) failed: {}",
                                      dep.Name, dep.ID, mask::RedactURLCredentials(err.Message())));
      const int status = api::StatusOf(err);
      // The cap is the recorded size, so a body that exceeds it is a mismatch too and gets the
      // same reason as a wrong hash.
      if (rt::Is(err, ErrIntegrity) || rt::Is(err, api::ErrDownloadTooLarge)) {
        out = Outcome{"failed", "data_integrity_failure", std::nullopt,
                      "downloaded artifacts failed the integrity check"};
      } else if (status == 404 || status == 403) {
        out = Outcome{"failed", "missing_dependency_failure", std::nullopt,
                      fmt::format("the artifacts of {} are not available", dep.Name)};
      } else {
        out = Outcome{"failed", "runner_system_failure", std::nullopt,
                      "downloading artifacts failed"};
      }
      return {};
    }
    rt::Error err = exe_->Extract(main, *path, warn);
    removeFile(*path);
    if (err) {
      if (main.Done()) return main.Err();
      log_->Println(kRed,
                    fmt::format("ERROR: Extracting artifacts of {} failed: {}", dep.Name, err));
      out = Outcome{"failed", reasonOr(err, "runner_system_failure"), std::nullopt,
                    "extracting artifacts failed"};
      return {};
    }
    log_->Println("", fmt::format("Downloaded and extracted the artifacts of {} ({}), {} bytes",
                                  dep.Name, dep.ID, file.Size));
  }
  return {};
}

}  // namespace brelmoth::job
