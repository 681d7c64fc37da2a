/*
 * Chooses how a job is contained and prepares what a command needs: its program path, its
 * environment and, afterwards, the wording of its exit status. New tries a cgroup below the
 * runner's own first and keeps the error of the step that failed, so that a caller who insisted on
 * a cgroup learns the reason; under kAuto that error is dropped and a supervisor is used instead.
 * The helpers keep no state between calls.
 */
#include "internal/jobobject/jobobject.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "internal/jobobject/cgroup.h"
#include "internal/jobobject/subreaper.h"
#include "internal/rt/quote.h"

namespace brelmoth::jobobject {

std::string ExitStatus::String() const {
  if (Exited()) return fmt::format("exit status {}", Code);
  const char* description = ::sigdescr_np(Signal);
  if (description == nullptr) return fmt::format("signal: signal {}", Signal);
  std::string text(description);
  // tolower is defined only for EOF and the values of unsigned char, so a negative char has to be
  // converted first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

rt::Result<std::unique_ptr<Job>> New(Containment containment) {
  if (containment != Containment::kSubreaper) {
    auto parent = OwnCgroupDir();
    rt::Error err = parent ? rt::Error() : parent.error();
    if (parent) {
      auto job = CgroupJob::Create(*parent);
      if (job) return std::unique_ptr<Job>(std::move(*job));
      err = job.error();
    }
    if (containment == Containment::kCgroup) {
      return rt::Fail(rt::Wrap(err, "create a job object"));
    }
  }
  return std::unique_ptr<Job>(std::make_unique<SubreaperJob>());
}

std::vector<std::string> ChildEnviron(std::span<const std::string> entries) {
  std::vector<std::string> env;
  env.reserve(entries.size());
  // The keys are views into entries, which stays unchanged; views into env would break when its
  // strings are overwritten below.
  std::unordered_map<std::string_view, size_t> slot;  // name -> index in env
  for (const std::string& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    auto [it, inserted] = slot.try_emplace(std::string_view(entry).substr(0, eq), env.size());
    if (inserted) {
      env.push_back(entry);
    } else {
      env[it->second] = entry;
    }
  }
  return env;
}

rt::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  auto notFound = [name] {
    return rt::Fail(rt::Errorf("exec: {}: executable file not found in $PATH", rt::Quote(name)));
  };
  if (name.empty()) return notFound();
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    // Without a colon, npos makes substr take the whole rest, so the last folder is still tried
    // before the loop ends.
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (an empty one means ".") would run whatever the working directory
    // holds; only absolute folders count.
    if (dir.starts_with('/')) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st {};
      // Folders can carry execute permission too, hence the regular-file test. AT_EACCESS asks for
      // the effective user, as exec does.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound();
}

}  // namespace brelmoth::jobobject
