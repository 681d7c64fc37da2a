// The state of one job run and its stages; internal to the job runner (job.h is the contract).
//
// Everything here runs on the job runner's thread except Interrupt and the callbacks of the
// uploader, the job-timeout timer and the interrupt watcher, which only end scopes, log or pass
// a count on; none of them takes a lock of this class (it has none).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/payload.h"
#include "internal/archive/collector.h"
#include "internal/archive/report_collector.h"
#include "internal/backoff/backoff.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/job/job.h"
#include "internal/job/joblog.h"
#include "internal/job/uploader.h"
#include "internal/log/log.h"
#include "internal/mask/mask.h"
#include "internal/rt/event.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"
#include "internal/trace/buffer.h"
#include "internal/vars/vars.h"

namespace brelmoth::job {

// What the stage sequence hands back.
struct Outcome {
  std::string state = "success";
  std::string reason;
  std::optional<int> exitCode;
  std::string message;
  bool serverEnded = false;
};

// A script that ran and exited non-zero where that fails its stage.
struct ScriptError {
  std::string name;
  int code = 0;
};
rt::Error NewScriptError(std::string name, int code);

// "integrity check failed": downloaded bytes that do not match their digest or size.
extern const rt::Error ErrIntegrity;

// Whether a cache's or artifact's `when` ("always", "on_failure", else "on_success") holds for a
// job that is `success`ful so far.
bool whenMatches(std::string_view when, bool success);

// Whether a text may name a file of the project: 1 to 4096 bytes, no line break or NUL, not
// absolute and no web address.
bool looksLikeRelativePath(std::string_view text);

// The failure reason that an executor error in `err`'s chain names (a job pod that failed under
// the stage, say), else `fallback`: a classified failure keeps its reason to the final update.
std::string reasonOr(const rt::Error& err, std::string_view fallback);

// Removes the file at `path`, if any, ignoring failure: a partial file left behind is not worth
// failing a stage for.
void removeFile(const std::string& path);

// A coordinator call of the transfer stages under their retry rule: at most 3 attempts, 1 s to
// 10 s apart, the server's Retry-After honoured.
rt::Error retryCall(const rt::Scope& scope, const backoff::Attempt& attempt);

// What one script step gave.
struct ScriptResult {
  int exitCode = -1;
  bool timedOut = false;
  rt::Error err;
};

// The error of a get-sources script step named `name`: its own error, or a ScriptError for a
// non-zero exit code (-1 for a step that timed out), or none.
rt::Error getSourcesScriptError(const std::string& name, const ScriptResult& r);

// Undoings registered while a run builds its job, run in reverse order on every way out.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo();
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

class JobRun {
 public:
  JobRun(api::JobPayload payload, Settings settings);
  ~JobRun();

  void Interrupt() { interrupt_.Set(); }
  Result Run(const rt::Scope& scope);

 private:
  // The scopes of one run, fresh: the daemon's scope bounds only the acknowledgement. `job` ends
  // with the run or its timeout, `finishing` also when the server ends the job or the runner
  // stops, `main` also when the job is canceled.
  struct Scopes {
    rt::Scope job = rt::Scope().Child();
    rt::Scope finishing = job.Child();
    rt::Scope main = finishing.Child();
  };

  // Lifecycle (run.cpp): set-up, acknowledgement, the clock, the stages, the report. The first
  // two give false when the job is not run.
  void run(const rt::Scope& scope, Result& result, Undo& undo);
  bool setUp(const Scopes& scopes, Undo& undo);
  bool openLog(Undo& undo);
  bool startUploader(const Scopes& scopes, Undo& undo);
  bool acknowledge(const rt::Scope& scope);
  // The job timeout, the interrupt watcher and the log uploads start.
  void startClock(const Scopes& scopes, Undo& undo);
  void report(Outcome out, Result& result, Undo& undo);
  void cleanup();
  void tellAcknowledged(bool acknowledged);  // once per run
  Outcome stopOutcome(const rt::Scope& scope) const;
  // Whether `scope` has ended; then `out` becomes its stopOutcome and no further stage starts.
  bool stopped(const rt::Scope& scope, Outcome& out) const;
  std::vector<std::string> secretValues() const;

  // The stage sequence (stages.cpp): preparation, inputs, steps, outputs. Each phase but the
  // last gives false when the job ends with it, `out` then saying how.
  Outcome execute(const rt::Scope& main, const rt::Scope& finishing);
  bool prepareJob(const rt::Scope& main, Outcome& out);     // header, checks, executor, sources
  bool restoreInputs(const rt::Scope& main, Outcome& out);  // caches and dependencies
  bool runSteps(const rt::Scope& main, const rt::Scope& finishing, Outcome& out);
  void saveOutputs(const rt::Scope& finishing, Outcome& out);  // caches and artifacts
  void writeHeader();
  bool makeExecutor(Outcome& out);
  bool prepareExecutor(const rt::Scope& main, Outcome& out);
  bool prepareScript(const rt::Scope& main, Outcome& out);
  bool sources(const rt::Scope& main, Outcome& out);
  void scriptStage(const rt::Scope& main, Outcome& out);
  void releaseStage(const rt::Scope& main, Outcome& out);
  void afterScriptStage(const rt::Scope& finishing, bool success);
  ScriptResult runScript(const rt::Scope& scope, rt::Duration limit, const std::string& name,
                         const std::vector<std::string>& lines, const vars::List& env);
  int intVariable(std::string_view name);
  rt::Duration remaining() const;
  bool debugTrace() const;

  // Stages of their own (sources.cpp, stage_download.cpp, stage_release.cpp,
  // stage_upload.cpp).
  rt::Error getSources(const rt::Scope& main);
  void restoreCache(const rt::Scope& main);
  rt::Error downloadDependencies(const rt::Scope& main, Outcome& out);
  rt::Error createRelease(const rt::Scope& main);
  void archiveCaches(const rt::Scope& finishing, bool success);
  rt::Error uploadArtifacts(const rt::Scope& finishing, bool success);

  // Their helpers. download gives a temporary "download-*" file in the job's work directory that
  // the caller removes; `cap` and `size` below 1 mean none, an empty `sha256` no digest check.
  rt::Result<std::string> download(const rt::Scope& scope, const std::string& url, int64_t cap,
                                   int attempts, const std::string& sha256, int64_t size);
  // Texts expanded against the resolved variables. An expansion past its bound gives an empty
  // text and keeps the first such error in `err` for the caller to report.
  std::string expand(std::string_view text, rt::Error& err) const;
  std::vector<std::string> expandAll(const std::vector<std::string>& texts, rt::Error& err) const;
  std::optional<std::string> expandPtr(const std::optional<std::string>& text,
                                       rt::Error& err) const;
  // One walk of the project directory feeding every collector; stops when the scope ends.
  rt::Error walk(const rt::Scope& scope, std::vector<archive::Collector*> collectors);
  rt::Error uploadArtifact(const rt::Scope& scope, const archive::ReportCollector* report,
                           const api::Artifact& artifact, const archive::Output& archived);
  rt::Result<int64_t> authorize(const rt::Scope& scope, int64_t size,
                                const api::Artifact& artifact);

  Settings s_;
  const api::JobPayload p_;
  log::Logger logger_;
  std::unique_ptr<trace::Buffer> buffer_;
  std::unique_ptr<mask::Writer> mask_;
  std::unique_ptr<JobLog> log_;  // over mask_
  std::unique_ptr<Uploader> up_;
  rt::Duration timeout_{};
  rt::TimePoint started_{};
  rt::TimePoint timeout_at_{};  // when the job timeout passes; counted from the acknowledgement
  executor::Job job_;
  std::unique_ptr<executor::Executor> exe_;  // destroyed before mask_ and buffer_
  std::vector<executor::File> files_;
  vars::List resolved_;
  std::string host_work_;
  rt::Event interrupt_;
  std::atomic<bool> ran_{false};
  bool acknowledged_told_ = false;
  rt::TaskGroup watcher_;  // the interrupt watcher; joined before Run returns
};

}  // namespace brelmoth::job
