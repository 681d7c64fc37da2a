/*
 * Runs one job process in a cgroup v2 directory of its own, so that whatever it starts can be
 * killed together. ParseCgroupDir finds where the runner's own cgroup is mounted. Create makes the
 * job's directory below a given parent and opens its control files, which Start, Terminate and
 * Close then use. Start spawns the process and publishes its ID and descriptor under mu_; Close
 * kills the group, waits for it to empty and removes the directory.
 */
#include "internal/jobobject/cgroup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/rt/crypto.h"
#include "internal/rt/fd_wait.h"

namespace brelmoth::jobobject {
namespace {

using namespace std::chrono_literals;

// Runs of spaces yield no empty fields: "a  b" gives "a" and "b". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    auto space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescapeOctal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps all three digits inside the string. "\040" becomes 0*64 + 4*8 + 0 = 32, a
    // space; a backslash without three octal digits is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A file that cannot be read gives an empty string, which ParseCgroupDir turns into an error.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

rt::Result<std::string> ParseCgroupDir(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<std::string_view> own;
  for (std::string_view line : splitLines(proc_cgroup)) {
    // The v2 entry has hierarchy number 0 and no controller list: "0::/a/b" gives "/a/b".
    if (line.starts_with("0::")) {
      own = line.substr(3);
      break;
    }
  }
  if (!own) return rt::Fail(rt::Error("the process is in no cgroup v2 hierarchy"));

  for (std::string_view line : splitLines(mountinfo)) {
    auto fields = splitFields(line);
    // The number of optional fields before the "-" varies, so the file system type is located from
    // the dash. Requiring dash >= 5 also guarantees that fields 3 and 4 exist.
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    std::string root = unescapeOctal(fields[3]);
    std::string point = unescapeOctal(fields[4]);
    std::string_view path = *own;
    // A mount may show only a subtree. With root "/a", mount point "/mnt" and own cgroup "/a/b"
    // the result is "/mnt/b"; the slash test rejects "/ab", which merely shares the prefix.
    if (root != "/") {
      if (!path.starts_with(root)) continue;
      path.remove_prefix(root.size());
      if (!path.empty() && path.front() != '/') continue;
    }
    if (path == "/") path = {};
    return point + std::string(path);
  }
  return rt::Fail(rt::Errorf("no cgroup2 file system holds the cgroup {}", *own));
}

rt::Result<std::string> OwnCgroupDir() {
  // The first result is kept for the life of the process, a failure included.
  static const rt::Result<std::string> dir =
      ParseCgroupDir(readFile("/proc/self/cgroup"), readFile("/proc/self/mountinfo"));
  return dir;
}

rt::Result<std::unique_ptr<CgroupJob>> CgroupJob::Create(const std::string& parent,
                                                         JoinMethod join) {
  auto suffix = rt::RandomHex(8);
  if (!suffix) return rt::Fail(suffix.error());
  std::string dir = fmt::format("{}/brelmoth-job-{}", parent, *suffix);
  if (::mkdir(dir.c_str(), 0755) < 0) return rt::Fail(rt::PathError("mkdir", dir, errno));
  auto open = [&dir](const char* name, int flags) -> rt::Result<rt::UniqueFd> {
    std::string path = fmt::format("{}/{}", dir, name);
    rt::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
    return fd;
  };
  // Each open runs only if the one before succeeded, and otherwise hands its error on, so testing
  // the last result covers all four.
  auto dir_fd = open(".", O_PATH | O_DIRECTORY);
  auto procs = dir_fd ? open("cgroup.procs", O_WRONLY) : rt::Fail(dir_fd.error());
  auto kill = procs ? open("cgroup.kill", O_WRONLY) : rt::Fail(procs.error());
  auto events = kill ? open("cgroup.events", O_RDONLY) : rt::Fail(kill.error());
  if (!events) {
    ::rmdir(dir.c_str());
    return rt::Fail(events.error());
  }
  return std::unique_ptr<CgroupJob>(new CgroupJob(std::move(dir), join, std::move(*dir_fd),
                                                  std::move(*procs), std::move(*kill),
                                                  std::move(*events)));
}

CgroupJob::CgroupJob(std::string dir, JoinMethod join, rt::UniqueFd dir_fd, rt::UniqueFd procs,
                     rt::UniqueFd kill, rt::UniqueFd events)
    : dir_(std::move(dir)),
      join_(join),
      joined_(join),
      dir_fd_(std::move(dir_fd)),
      procs_(std::move(procs)),
      kill_(std::move(kill)),
      events_(std::move(events)) {}

CgroupJob::~CgroupJob() { (void)Close(); }

rt::Error CgroupJob::Start(const Command& command) {
  {
    std::lock_guard lock(mu_);
    if (pid_ != 0) return rt::Error("the job object already has a process");
  }
  if (auto err = prepareStart()) return err;
  ExecPlan plan;
  if (auto err = PreparePlan(command, plan)) return err;
  rt::UniqueFd report[2];
  if (auto err = MakePipe(report)) return rt::Wrapf(err, "fork/exec {}", plan.path);

  rt::UniqueFd pidfd;
  int pid = spawn(plan, report[1].Get(), pidfd);
  if (pid < 0) return rt::Wrapf(rt::OsError(errno), "fork/exec {}", plan.path);
  // The parent's copy of the write end must be closed, since a pipe reaches end of file only when
  // no writer is left.
  report[1].Reset();

  auto reaped = [pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  auto outcome = ReadStartReport(report[0].Get());
  // A report with a value describes a failed start. If the report could not be read, the child may
  // still be running, so it is killed first; otherwise the wait in reaped() could block.
  if (!outcome || outcome->has_value()) {
    rt::Error err = outcome ? StartError(plan, **outcome) : outcome.error();
    if (!outcome) ::kill(pid, SIGKILL);
    reaped();
    return err;
  }
  // The program runs; from here on it is watched through a descriptor, which no recycled
  // process ID can confuse.
  if (!pidfd.Valid()) pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The program is already running and may have children, so the whole cgroup is killed before the
  // process is reaped.
  if (!pidfd.Valid()) {
    rt::Error err = rt::Wrapf(rt::OsError(errno), "fork/exec {}: watch the process", plan.path);
    (void)::write(kill_.Get(), "1", 1);
    reaped();
    return err;
  }
  // Both fields change under one lock, so a holder of mu_ that sees a nonzero pid_ also finds its
  // descriptor.
  std::lock_guard lock(mu_);
  pidfd_ = std::move(pidfd);
  pid_ = pid;
  return {};
}

int CgroupJob::spawn(const ExecPlan& plan, int report_fd, rt::UniqueFd& pidfd) {
  // Cleared for good once the kernel says it has no such start.
  static std::atomic<bool> clone_works{true};
  // The flag is shared by all jobs of the process. Relaxed order is enough because it guards no
  // other data: a stale read costs only one more failed attempt.
  if (join_ == JoinMethod::kClone && clone_works.load(std::memory_order_relaxed)) {
    int fd = -1;
    int pid = StartInCgroup(dir_fd_.Get(), &fd, plan, report_fd);
    if (pid > 0) {
      pidfd.Reset(fd);
      joined_ = JoinMethod::kClone;
      return pid;
    }
    // Any other refusal is left to the slower path, which names the cause as a failed join.
    if (errno == ENOSYS || errno == E2BIG) clone_works.store(false, std::memory_order_relaxed);
  }
  int pid = ForkWithSignalsBlocked();
  if (pid == 0) ExecChild(plan, report_fd, procs_.Get());
  joined_ = JoinMethod::kWrite;
  return pid;
}

// While the process runs, waitpid returns 0 and nothing is recorded; an interrupted call is
// likewise left for the next attempt. Other failures go to lost_, so that Close stops waiting for
// an exit status that cannot come.
void CgroupJob::collectLocked() {
  int status;
  int r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_ = FromWaitStatus(status);
  } else if (r < 0 && errno != EINTR) {
    lost_ = rt::Wrapf(rt::OsError(errno), "wait for process {}", pid_);
  }
}

rt::Error CgroupJob::Terminate() {
  // The write makes the kernel kill all processes of the cgroup and its descendants, but does not
  // wait for them to be gone; Close does that.
  if (::write(kill_.Get(), "1", 1) < 0) {
    return rt::Wrap(rt::PathError("write", dir_ + "/cgroup.kill", errno), "terminate the job");
  }
  return {};
}

rt::Error CgroupJob::waitEmpty() {
  const auto deadline = rt::Clock::now() + kCloseLimit;
  for (;;) {
    // Reading at offset 0 gets the current content each time through the same descriptor. One byte
    // is held back for the terminator.
    char text[256];
    ssize_t n = ::pread(events_.Get(), text, sizeof text - 1, 0);
    if (n < 0) return rt::PathError("read", dir_ + "/cgroup.events", errno);
    text[n] = '\0';
    if (std::string_view(text, static_cast<size_t>(n)).find("populated 0") !=
        std::string_view::npos) {
      return {};
    }
    const rt::TimePoint now = rt::Clock::now();
    if (now >= deadline) return rt::Errorf("processes of {} did not end", dir_);
    // The file signals every change of its content as POLLPRI.
    pollfd p = {events_.Get(), POLLPRI, 0};
    // Each wait ends after one second at the latest, or at the deadline if that is nearer: with
    // 300 ms left, the deadline wins.
    if (rt::Error err = rt::WaitReady(rt::Scope(), {&p, 1}, std::min(deadline, now + 1s))) {
      return rt::Wrap(err, "poll");
    }
  }
}

// close_mu_ makes a concurrent second call wait for the first, and later calls return the stored
// result. A failed step does not stop the following ones; the first error is the one kept.
rt::Error CgroupJob::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;

  close_err_ = Terminate();
  if (Pid() != 0 && !waitFor([this] { return exit_.has_value() || !lost_.ok(); }, kCloseLimit)) {
    if (!close_err_) close_err_ = rt::Errorf("process {} did not end", Pid());
  }
  rt::Error err = waitEmpty();
  // The kernel refuses to remove a cgroup that still has live processes, hence the wait before it.
  if (!err && ::rmdir(dir_.c_str()) < 0) err = rt::PathError("remove", dir_, errno);
  if (!close_err_) close_err_ = err;
  return close_err_;
}

}  // namespace brelmoth::jobobject
