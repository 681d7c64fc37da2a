// HelperChannel: commands and tar streams through the job pod's helper container, which mounts
// the builds volume. The pod shares no volume with the runner host, so every file travels as a
// tar stream on the standard input or output of `sh -c` in the helper; nothing is staged on
// disk or held whole in memory. The file operations (transfer.h) and the step protocol
// (step_channel.h) are built on it.
//
// When a command fails while the pod itself has failed, the pod's failure is returned instead
// (`failure_after`, PodWatch::FailureAfter): it names the job's failure better than the command
// cut short by it. A command still running when the pod's failure is recorded ends then, with
// its scope's error, as if its scope had ended: a failed pod may leave its stream open for good.
// A command started once the failure is recorded runs under its caller's scope alone (a last
// look at a step's code, the cleanup's stop file).
//
// Thread-safe: it holds no state of its own beyond what it is given; each call runs its own
// command and, for a tar stream, one task of its own that it joins before it returns. A
// command's end on the pod's failure runs on the thread that records it (PodFailure::Record)
// and takes no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/tar.h"
#include "internal/executor/kubernetes/pod_failure.h"
#include "internal/executor/kubernetes/pod_ref.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// The text as one sh word: in single quotes, each quote inside written as '"'"'.
std::string quoteSh(std::string_view text);

// A writer that drops what it is given: for a command whose output nobody reads.
class Discard : public rt::Writer {
 public:
  rt::Error Write(std::string_view) override { return {}; }
};

// The helper's script that writes the tar stream of `names` (relative to `dir`) to its
// standard output. A path that cannot be reached ends it with exit code 2 and a line on
// standard error that ends in "No such file or directory" for a missing path and in
// "Permission denied" for one below a directory that may not be searched.
std::string tarOutScript(std::string_view dir, const std::vector<std::string>& names);

class HelperChannel {
 public:
  // The pod's own failure after a command in it failed with `ran`; none when the pod has not
  // failed (or `ran` is no failure).
  using FailureAfter = std::function<rt::Error(const rt::Scope&, const rt::Error& ran)>;

  // `failure` outlives the channel.
  HelperChannel(PodRef pod, const PodFailure& failure, FailureAfter failure_after)
      : pod_(pod), failure_(failure), failure_after_(std::move(failure_after)) {}
  HelperChannel(const HelperChannel&) = delete;
  HelperChannel& operator=(const HelperChannel&) = delete;

  // `sh -c script` in the helper container. The end of its standard error joins a failure's
  // text. `stop_in` makes a blocked read of `in` return once the command is over
  // (kube::ExecOptions::StopStdin).
  rt::Error Run(const rt::Scope& scope, std::string script, rt::Reader* in, rt::Writer* out,
                std::function<void()> stop_in = {});
  // Extracts the tar stream that `fill` writes into `dir` of the pod, created when missing.
  rt::Error CopyTarTo(const rt::Scope& scope, std::string_view dir,
                      const std::function<rt::Error(archive::TarWriter&)>& fill);
  // Hands `consume` the tar stream of `names` in `dir` of the pod; the rest of the stream is
  // read to its end whatever `consume` leaves.
  rt::Error TarFrom(const rt::Scope& scope, std::string_view dir,
                    const std::vector<std::string>& names,
                    const std::function<rt::Error(archive::TarReader&)>& consume);

 private:
  const PodRef pod_;
  const PodFailure& failure_;
  const FailureAfter failure_after_;
};

}  // namespace brelmoth::executor::kubernetes
