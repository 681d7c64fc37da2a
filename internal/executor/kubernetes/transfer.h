// PodFiles: the executor's file operations between the runner host and the job pod (the
// sources, the job's files, artifacts to extract, the project to walk or read), each one tar
// stream through the helper container (helper_channel.h).
//
// Threads: called by the job's task, one operation at a time; it keeps no state between calls.
// It refers to the executor's channel and job, which outlive it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/tar.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/executor/kubernetes/helper_channel.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

class PodFiles {
 public:
  PodFiles(HelperChannel& helper, const Job& job) : helper_(helper), job_(job) {}
  PodFiles(const PodFiles&) = delete;
  PodFiles& operator=(const PodFiles&) = delete;

  // The operations of executor::Executor of the same names.
  rt::Error ImportSources(const rt::Scope& scope);
  rt::Error WriteFiles(const rt::Scope& scope, std::span<const File> files);
  rt::Error Extract(const rt::Scope& scope, const std::string& zip_path, const WarnFunc& warn);
  rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                 const archive::WalkFunc& visit);
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name, int64_t limit);

 private:
  // The project directory relative to the builds directory.
  std::string projectRel() const;

  HelperChannel& helper_;
  const Job& job_;
};

// Whether a failed command in the pod tells of a missing file or directory. A refused
// permission ("Permission denied"), a missing command ("tar: not found", exit code 127) and a
// missing pod are not a missing path.
bool isMissingPath(const rt::Error& err);

// `path` relative to `base` when it lies below it ("/b/p" under "/b" gives "p"), else `path`
// itself; both are cleaned lexically first.
std::string relativeTo(std::string_view path, std::string_view base);

// One directory header per segment of `path` ("a/b" gives "a/" and "a/b/"), each with `mode`
// and the current time.
rt::Error writeDirChain(archive::TarWriter& tar, std::string_view path, uint32_t mode);

}  // namespace brelmoth::executor::kubernetes
