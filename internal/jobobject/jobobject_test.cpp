/*
 * Runs real processes through the Job interface and checks what becomes of them: their status,
 * streams, signal state, descriptors, and the descendants they leave behind. The JobTest cases run
 * once per Variant, and those that cannot get a cgroup on this machine are skipped. Scripts report
 * back through a pipe or through PID files in a folder made for each test, and /proc tells whether
 * a process still runs. The CgroupJobTest cases at the end use the cgroup class directly, for the
 * join method and the directory that the interface does not show.
 */
#include "internal/jobobject/jobobject.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/jobobject/cgroup.h"
#include "internal/jobobject/job_base.h"
#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::jobobject {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous: a loaded two-core machine running sanitizer builds.
constexpr auto kPatience = 60s;

// Polls every 20 ms. The condition is tested before the clock, so it is evaluated at least once,
// and once more after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be opened reads as empty, which the callers below take to mean that the
// process is gone or has not written yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid, [2] pgrp, [3] session.
std::vector<std::string> statFields(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one: "42 (a) b) S 1 42 42" gives S, 1, 42, 42.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f && fields.size() < 4;) fields.push_back(f);
  return fields;
}

// Running, as opposed to gone or a zombie waiting for its reaper.
bool alive(int pid) {
  auto fields = statFields(pid);
  // A zombie keeps its /proc entry until it is reaped, so the existence of the entry alone would
  // not show that the process runs.
  return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// The shell creates the file before echo writes to it, so an empty file is a normal intermediate
// state. It gives 0, and callers poll until the number is positive.
int readPid(const std::string& path) {
  std::string text = readFile(path);
  return text.empty() ? 0 : std::stoi(text);
}

// Everything written to `fd` until every writer has closed it.
std::string readAll(int fd) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "output still open";
      return out;
    }
    // The short timeout brings the loop back to the deadline check even when a writer stays
    // silent. An interrupted poll is simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is end of file: the last write end is closed. A read error ends the loop in the same
    // way, with what has arrived so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Pipe {
  rt::UniqueFd read, write;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started by other jobs; an inherited write end
    // would hold back the end of file that readAll waits for.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

Command shell(const std::string& script) {
  // The child inherits no environment, so the script gets a PATH of its own to find sleep, cat and
  // the like.
  return Command{.Path = "/bin/sh", .Args = {"sh", "-c", script}, .Env = {"PATH=/usr/bin:/bin"}};
}

// Each test runs against every way a Job can hold its processes.
enum class Variant {
  kCgroup,         // what New gives: a cgroup the process is born in
  kCgroupByWrite,  // a cgroup the process writes itself into (kernels without clone3)
  kSubreaper,
};

// The result becomes the suffix of the test's name, so it must be unique per variant and made of
// characters that GoogleTest accepts.
std::string variantName(const ::testing::TestParamInfo<Variant>& info) {
  switch (info.param) {
    case Variant::kCgroup:
      return "Cgroup";
    case Variant::kCgroupByWrite:
      return "CgroupByWrite";
    case Variant::kSubreaper:
      return "Subreaper";
  }
  return "";
}

// A Job of `variant`; an error only when no cgroup can be made on this machine.
rt::Result<std::unique_ptr<Job>> newJobOf(Variant variant) {
  if (variant == Variant::kSubreaper) return New(Containment::kSubreaper);
  if (variant == Variant::kCgroup) return New(Containment::kCgroup);
  // New has no parameter for the join method, so this variant builds the CgroupJob itself, in the
  // same parent directory that New would use.
  auto parent = OwnCgroupDir();
  if (!parent) return rt::Fail(parent.error());
  auto job = CgroupJob::Create(*parent, JoinMethod::kWrite);
  if (!job) return rt::Fail(job.error());
  return std::unique_ptr<Job>(std::move(*job));
}

class JobTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "jobobject-test-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Both cgroup variants report the same Kind; they differ only in how the process gets into the
  // directory.
  Containment containment() const {
    return GetParam() == Variant::kSubreaper ? Containment::kSubreaper : Containment::kCgroup;
  }

  // Returns null when the test should be skipped. A failure under the subreaper variant also
  // returns null, but is recorded as a test failure first.
  std::unique_ptr<Job> newJob() {
    auto job = newJobOf(GetParam());
    if (!job) {
      // Only a cgroup can be missing: not root, or no writable cgroup2 mount.
      EXPECT_EQ(containment(), Containment::kCgroup);
      return nullptr;
    }
    EXPECT_EQ((*job)->Kind(), containment());
    return std::move(*job);
  }

  // Starts `command` with standard output and error on one pipe, returns what the process
  // wrote until it and everything holding the pipe ended.
  std::string run(Job& job, Command command) {
    Pipe out;
    command.Stdout = command.Stderr = out.write.Get();
    rt::Error err = job.Start(command);
    EXPECT_FALSE(err) << err.Message();
    // Start only borrowed the descriptor, so this copy of the write end is still open. Unless it
    // is closed before reading, the end of file never comes and readAll runs into its deadline.
    out.write.Reset();
    return readAll(out.read.Get());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. It expands to several statements and declares the variable, so it cannot be the body of an
// if without braces.
#define NEW_JOB_OR_SKIP(job) \
  auto job = newJob();       \
  if (!job) GTEST_SKIP() << "no writable cgroup v2 directory on this machine"

// In the scripts $$ is the shell's own process ID, so the last two cases end the started process
// itself by a signal instead of an exit code.
TEST_P(JobTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    ExitStatus want;
    std::string text;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -KILL $$", {-1, SIGKILL}, "signal: killed"},
      {"kill -TERM $$", {-1, SIGTERM}, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    NEW_JOB_OR_SKIP(job);
    ASSERT_FALSE(job->Start(shell(c.script)));
    auto status = job->Wait(rt::Scope());
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    EXPECT_EQ(*status, c.want);
    EXPECT_EQ(status->String(), c.text);
    EXPECT_EQ(job->Wait(rt::Scope()), *status);  // the answer is kept
    EXPECT_FALSE(job->Close());
    // A repeated Close must give the first answer, here success, rather than fail on a job already
    // released.
    EXPECT_FALSE(job->Close());
  }
}

TEST_P(JobTest, PassesArgumentsEnvironmentDirectoryAndStreams) {
  NEW_JOB_OR_SKIP(job);
  // With sh -c, the arguments after the script become $0 and $1: here "x y", whose space must
  // survive, and an empty string, which must not be dropped. The closing count of 1 proves that
  // the two entries for A were merged before the program saw them.
  Command command{
      .Path = "sh",  // looked up in the runner's PATH
      .Args = {"sh", "-c", "echo \"$0|$1|$A|$B|$(pwd)\"; echo err >&2; env | grep -c '^A='", "x y",
               ""},
      .Env = {"A=first", "B=2", "PATH=/usr/bin:/bin", "A=last"},
      .Dir = dir_,
  };
  // The output is complete while the Job is still open: nothing of the Job holds the pipe
  // once the process has ended.
  EXPECT_EQ(run(*job, command), "x y||last|2|" + dir_ + "\nerr\n1\n");
  EXPECT_EQ(job->Wait(rt::Scope()), (ExitStatus{0, 0}));
  EXPECT_FALSE(job->Close());
}

TEST_P(JobTest, StdinFromDescriptorAndNullByDefault) {
  NEW_JOB_OR_SKIP(job);
  Pipe in;
  ASSERT_EQ(::write(in.write.Get(), "hello\n", 6), 6);
  // cat stops at end of file, which needs this write end closed. The six bytes already wait in the
  // pipe's buffer.
  in.write.Reset();
  Command command = shell("cat");
  command.Stdin = in.read.Get();
  EXPECT_EQ(run(*job, command), "hello\n");

  NEW_JOB_OR_SKIP(second);
  EXPECT_EQ(run(*second, shell("cat; echo end")), "end\n");  // stdin is /dev/null
}

TEST_P(JobTest, StartsInOwnSessionWithCleanSignalState) {
  NEW_JOB_OR_SKIP(job);
  // The runner's thread blocks and ignores signals; none of that may reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // The mask belongs to the calling thread, the same one that calls Start inside run, so a child
  // that merely inherited its state would show these signals as blocked.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // cat prints its own status, so the masks are those in force after exec. Ignored signals stay
  // ignored across exec, which is why the child has to reset them explicitly.
  std::string out = run(*job, Command{.Path = "/bin/cat", .Args = {"cat", "/proc/self/status"}});
  // The child resets only its own copies, though it may borrow the runner's memory meanwhile.
  struct sigaction pipe_now {};
  sigset_t mask_now;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_now), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask_now), 0);
  EXPECT_EQ(pipe_now.sa_handler, SIG_IGN);
  EXPECT_EQ(::sigismember(&mask_now, SIGUSR1), 1);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // Signal n is bit n-1 of the mask. With the usual Linux numbers an inherited SIGPIPE (13) would
  // show as 1000 in SigIgn, and SIGUSR1 (10) with SIGTERM (15) as 4200 in SigBlk.
  EXPECT_THAT(out, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(out, HasSubstr("SigIgn:\t0000000000000000\n"));
  ASSERT_TRUE(job->Wait(rt::Scope()).has_value());
  EXPECT_FALSE(job->Close());
}

TEST_P(JobTest, ProcessLeadsNewSessionAndGroup) {
  NEW_JOB_OR_SKIP(job);
  ASSERT_FALSE(job->Start(Command{.Path = "/bin/sleep", .Args = {"sleep", "1000"}}));
  int pid = job->Pid();
  auto fields = statFields(pid);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2], std::to_string(pid));  // process group
  EXPECT_EQ(fields[3], std::to_string(pid));  // session
  EXPECT_NE(::getsid(0), pid);
  EXPECT_FALSE(job->Close());
  // No polling here: Close waits for the started process, so it must be gone by now.
  EXPECT_FALSE(alive(pid));
  // The status was recorded when the process was reaped, so Wait still answers after Close.
  EXPECT_EQ(job->Wait(rt::Scope()), (ExitStatus{-1, SIGKILL}));
}

TEST_P(JobTest, NoRunnerDescriptorLeaksIntoChild) {
  // Descriptors of the runner without close-on-exec, as a careless library might leave them.
  rt::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  Pipe leaky_pipe;
  // dup does not copy the close-on-exec flag, so this descriptor would survive an exec although
  // the pipe's own ends would not.
  rt::UniqueFd leaky_dup(::dup(leaky_pipe.write.Get()));
  ASSERT_TRUE(leaky.Valid() && leaky_dup.Valid());

  NEW_JOB_OR_SKIP(job);
  Pipe out;
  Command command{.Path = "/bin/sleep", .Args = {"sleep", "1000"}, .Stdout = out.write.Get()};
  ASSERT_FALSE(job->Start(command));
  // Lists the child's open descriptors by number. With the error code, a vanished process gives an
  // empty or partial set, which fails the comparison, instead of an exception.
  auto fds = [pid = job->Pid()] {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
      names.insert(entry.path().filename());
    }
    return names;
  };
  // The dynamic loader briefly holds a descriptor of its own while the program starts.
  EXPECT_TRUE(eventually([&] {
    return fds() == std::set<std::string>{"0", "1", "2"};
  })) << ::testing::PrintToString(fds());
  EXPECT_FALSE(job->Close());
}

TEST_P(JobTest, TerminateKillsEverythingTheCommandLeftBehind) {
  // The second round checks that Close kills the leftovers without a Terminate before it.
  for (bool terminate_first : {true, false}) {
    SCOPED_TRACE(terminate_first ? "Terminate then Close" : "Close alone");
    NEW_JOB_OR_SKIP(job);
    // In the group, in a session of its own, and daemonised (its parent gone at once).
    std::string script = "sh -c 'echo $$ > " + path("member") + "; exec sleep 1000' & " +
                         "setsid sh -c 'echo $$ > " + path("escaped") + "; exec sleep 1001' & " +
                         "(setsid sh -c 'echo $$ > " + path("daemon") +
                         "; exec sleep 1002' &) ; exit 3";
    ASSERT_FALSE(job->Start(shell(script)));
    // Wait reports the shell's own exit code 3 while the three sleeps live on; leftovers neither
    // delay nor change the answer.
    EXPECT_EQ(job->Wait(rt::Scope()), (ExitStatus{3, 0}));
    std::vector<int> pids;
    for (const char* name : {"member", "escaped", "daemon"}) {
      // Each script writes $$ and then calls exec, which keeps the process ID, so the file names
      // the sleep itself.
      ASSERT_TRUE(eventually([&] { return readPid(path(name)) > 0 && alive(readPid(path(name))); }))
          << name;
      pids.push_back(readPid(path(name)));
      // Otherwise the second round could read the dead processes' IDs left by the first.
      std::filesystem::remove(path(name));
    }
    auto escaped = statFields(pids[1]);
    ASSERT_EQ(escaped.size(), 4u);
    EXPECT_NE(escaped[3], std::to_string(job->Pid()));  // really left the session

    if (terminate_first) {
      ASSERT_FALSE(job->Terminate());
      // SIGKILL takes effect asynchronously, so the end of each process is polled for.
      for (int pid : pids) EXPECT_TRUE(eventually([pid] { return !alive(pid); })) << pid;
    }
    ASSERT_FALSE(job->Close());
    for (int pid : pids) EXPECT_TRUE(eventually([pid] { return !alive(pid); })) << pid;
    // Only this kind is held to the stricter check that even the /proc entry is gone. For cgroup
    // jobs a process that has ended but is not yet reaped is accepted above.
    if (containment() == Containment::kSubreaper) {
      // The supervisor reaped them itself before Close returned.
      for (int pid : pids) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    }
  }
}

TEST_P(JobTest, InterruptReachesTheGroupAndNothingElse) {
  NEW_JOB_OR_SKIP(job);
  // A second job that must not notice the first one's signal.
  NEW_JOB_OR_SKIP(bystander);
  ASSERT_FALSE(bystander->Start(Command{.Path = "/bin/sleep", .Args = {"sleep", "1000"}}));

  std::string script = "sh -c 'echo $$ > " + path("member") + "; exec sleep 1000' & " +
                       "setsid sh -c 'echo $$ > " + path("outsider") + "; exec sleep 1001' & " +
                       "wait";
  ASSERT_FALSE(job->Start(shell(script)));
  // The outsider writes its ID after setsid has run, so once the file is filled it has already
  // left the group and the signal cannot catch it too early.
  ASSERT_TRUE(eventually([&] { return readPid(path("member")) > 0 && readPid(path("outsider")); }));
  int member = readPid(path("member"));
  int outsider = readPid(path("outsider"));
  ASSERT_TRUE(eventually([&] { return alive(outsider); }));

  ASSERT_FALSE(job->Interrupt());
  // The shell sits in its wait command with SIGTERM at the default disposition, so the signal ends
  // it.
  EXPECT_EQ(job->Wait(rt::Scope()), (ExitStatus{-1, SIGTERM}));
  EXPECT_TRUE(eventually([member] { return !alive(member); }));
  EXPECT_TRUE(alive(outsider));
  EXPECT_TRUE(alive(bystander->Pid()));
  // The short timeout turns "still running" into a result: the wait must end by its deadline, not
  // with a status.
  auto still = bystander->Wait(rt::Scope().WithTimeout(50ms));
  EXPECT_TRUE(!still && rt::Is(still.error(), rt::ErrDeadlineExceeded));

  EXPECT_FALSE(job->Close());
  // The outsider escaped Interrupt by leaving the group, but it is still in the job, so Close ends
  // it.
  EXPECT_TRUE(eventually([outsider] { return !alive(outsider); }));
  EXPECT_FALSE(bystander->Close());
}

TEST_P(JobTest, WaitEndsWithItsScopeWhileOtherThreadsActOnTheJob) {
  NEW_JOB_OR_SKIP(job);
  ASSERT_FALSE(job->Start(Command{.Path = "/bin/sleep", .Args = {"sleep", "1000"}}));

  // Giving up a wait must leave the process running; the waits below rely on it.
  auto timed_out = job->Wait(rt::Scope().WithTimeout(50ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(rt::Is(timed_out.error(), rt::ErrDeadlineExceeded));

  rt::Scope scope = rt::Scope().Child();
  rt::Result<ExitStatus> canceled, waited[2];
  {
    std::jthread canceler([&] { canceled = job->Wait(scope); });
    std::jthread waiters[2] = {std::jthread([&] { waited[0] = job->Wait(rt::Scope()); }),
                               std::jthread([&] { waited[1] = job->Wait(rt::Scope()); })};
    // Gives the threads time to block inside Wait, the interesting case. The expected results are
    // the same if a thread gets there later.
    std::this_thread::sleep_for(20ms);
    scope.Cancel();
    // Joined before Terminate starts, because Wait looks for a recorded exit before it looks at
    // its scope: a late waiter could otherwise return the kill status instead of ErrCanceled.
    canceler.join();
    EXPECT_TRUE(!canceled && rt::Is(canceled.error(), rt::ErrCanceled));
    // The threads are joined at the end of this block, terminator first and then the waiters, so
    // the results are complete when they are read below.
    std::jthread terminator([&] { EXPECT_FALSE(job->Terminate()); });
  }
  EXPECT_EQ(waited[0], (ExitStatus{-1, SIGKILL}));
  EXPECT_EQ(waited[1], (ExitStatus{-1, SIGKILL}));
  EXPECT_FALSE(job->Close());
}

TEST_P(JobTest, CloseFromAnotherThreadEndsAWaitingThread) {
  NEW_JOB_OR_SKIP(job);
  // exec makes sleep 1001 the started process itself, while sleep 1000 is left in the background
  // as a second process to kill.
  ASSERT_FALSE(job->Start(shell("sleep 1000 & exec sleep 1001")));
  rt::Result<ExitStatus> waited;
  std::jthread waiter([&] { waited = job->Wait(rt::Scope()); });
  // Close may win the race against the waiter's call; the recorded status makes the outcome the
  // same.
  EXPECT_FALSE(job->Close());
  waiter.join();
  EXPECT_EQ(waited, (ExitStatus{-1, SIGKILL}));
}

TEST_P(JobTest, StartFailuresNeverRunTheProgram) {
  std::string marker = path("ran");
  std::string not_executable = path("script");
  // An ofstream creates the file without execute permission, so the file exists and exec fails
  // with "permission denied" rather than "no such file".
  std::ofstream(not_executable) << "#!/bin/sh\ntouch " << marker << "\n";
  // The strings with a NUL inside are built with explicit lengths, 9 for "touch x", NUL, "y" and 7
  // for "A=1", NUL, "B=2"; without them the constructor would stop at the NUL and the case would
  // test nothing.
  struct Case {
    Command command;
    std::string error;
  } cases[] = {
      {Command{.Path = "/nonexistent/prog"},
       "fork/exec /nonexistent/prog: no such file or directory"},
      {Command{.Path = "no-such-program-here"},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {Command{.Path = not_executable}, "fork/exec " + not_executable + ": permission denied"},
      {Command{.Path = "/bin/sh", .Args = {"sh", "-c", "touch " + marker}, .Dir = "/nonexistent"},
       "chdir /nonexistent: no such file or directory"},
      {Command{.Path = "/bin/sh", .Args = {"sh", "-c", std::string("touch x\0y", 9)}},
       "fork/exec /bin/sh: invalid argument: NUL byte in an argument"},
      {Command{.Path = "/bin/sh",
               .Args = {"sh", "-c", "touch " + marker},
               .Env = {std::string("A=1\0B=2", 7)}},
       "fork/exec /bin/sh: invalid argument: NUL byte in the environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    NEW_JOB_OR_SKIP(job);
    rt::Error err = job->Start(c.command);
    EXPECT_EQ(err.Message(), c.error);
    // A failed Start leaves the job as if never started: no process ID, nothing to wait for or
    // interrupt, yet Close still succeeds.
    EXPECT_EQ(job->Pid(), 0);
    auto waited = job->Wait(rt::Scope());
    EXPECT_TRUE(!waited && rt::Is(waited.error(), ErrNotStarted));
    EXPECT_FALSE(job->Interrupt().ok());
    EXPECT_FALSE(job->Close());
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  int status;
  // With no children at all waitpid fails with -1. A leftover zombie would give its process ID,
  // and a child still running 0.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
}

TEST_P(JobTest, ParallelJobsKeepTheirOwnStreams) {
  // Checked here because a skip inside a thread's lambda would return from that lambda only, not
  // from the test.
  if (containment() == Containment::kCgroup && !newJobOf(GetParam())) {
    GTEST_SKIP() << "no writable cgroup v2 directory on this machine";
  }
  constexpr int kJobs = 8;
  std::string outputs[kJobs];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kJobs; ++i) {
      // Each thread appends only to its own element of outputs, so no lock is needed; the vector's
      // destructor joins them all before the strings are compared.
      threads.emplace_back([this, i, &outputs] {
        for (int round = 0; round < 3; ++round) {
          auto job = newJobOf(GetParam());
          ASSERT_TRUE(job.has_value());
          outputs[i] += run(**job, shell("echo " + std::to_string(i)));
          EXPECT_EQ((*job)->Wait(rt::Scope()), (ExitStatus{0, 0}));
          EXPECT_FALSE((*job)->Close());
        }
      });
    }
  }
  for (int i = 0; i < kJobs; ++i) {
    std::string line = std::to_string(i) + "\n";
    // Three rounds give the line three times, so job 4 must have "4\n4\n4\n" and nothing from its
    // neighbours.
    EXPECT_EQ(outputs[i], line + line + line);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, JobTest,
                         ::testing::Values(Variant::kCgroup, Variant::kCgroupByWrite,
                                           Variant::kSubreaper),
                         variantName);

TEST(NewTest, AutoPrefersACgroup) {
  auto job = New();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->Kind(),
            New(Containment::kCgroup).has_value() ? Containment::kCgroup : Containment::kSubreaper);
}

// clone3 with CLONE_INTO_CGROUP came with Linux 5.7.
bool kernelCanCloneIntoCgroup() {
  struct utsname u {};
  int major = 0, minor = 0;
  // The numbers are compared as integers: 5.15 passes because 15 >= 7, 5.4 does not, and 6.1
  // passes on its major number alone. A release that cannot be parsed counts as too old.
  return ::uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
         (major > 5 || (major == 5 && minor >= 7));
}

TEST(CgroupJobTest, EachJoinMethodPutsTheProcessInTheCgroup) {
  auto parent = OwnCgroupDir();
  if (!parent) GTEST_SKIP() << parent.error().Message();
  for (JoinMethod method : {JoinMethod::kClone, JoinMethod::kWrite}) {
    SCOPED_TRACE(method == JoinMethod::kClone ? "clone" : "write");
    auto job = CgroupJob::Create(*parent, method);
    if (!job) GTEST_SKIP() << job.error().Message();
    ASSERT_FALSE((*job)->Start(Command{.Path = "/bin/sleep", .Args = {"sleep", "1000"}}));
    // cgroup.procs has one process ID per line, and sleep starts no children, so the whole file
    // must be this one line.
    EXPECT_EQ(readFile((*job)->Dir() + "/cgroup.procs"), std::to_string((*job)->Pid()) + "\n");
    // kClone is a preference: where the kernel cannot do it, the job falls back to writing, and
    // Joined tells which way was taken.
    const bool cloned = method == JoinMethod::kClone && kernelCanCloneIntoCgroup();
    EXPECT_EQ((*job)->Joined(), cloned ? JoinMethod::kClone : JoinMethod::kWrite);
    EXPECT_FALSE((*job)->Close());
  }
}

TEST(CgroupJobTest, FailedJoinNeverRunsTheProgram) {
  auto parent = OwnCgroupDir();
  if (!parent) GTEST_SKIP() << parent.error().Message();
  auto dir = rt::MkdirTemp(::testing::TempDir(), "jobobject-test-*");
  ASSERT_TRUE(dir.has_value());
  std::string marker = *dir + "/ran";
  for (JoinMethod method : {JoinMethod::kClone, JoinMethod::kWrite}) {
    SCOPED_TRACE(method == JoinMethod::kClone ? "clone" : "write");
    auto job = CgroupJob::Create(*parent, method);
    if (!job) GTEST_SKIP() << job.error().Message();
    // A removed cgroup can no longer be joined.
    ASSERT_EQ(::rmdir((*job)->Dir().c_str()), 0);
    rt::Error err = (*job)->Start(shell("touch " + marker));
    EXPECT_THAT(err.Message(), StartsWith("add /bin/sh to a job object: "));
    // The system's error number must survive the wrapping, so that callers can still tell the
    // cause.
    EXPECT_NE(rt::ErrnoOf(err), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ((*job)->Pid(), 0);
  }
  std::filesystem::remove_all(*dir);
}

TEST(CgroupJobTest, CloseRemovesTheDirectory) {
  auto parent = OwnCgroupDir();
  if (!parent) GTEST_SKIP() << parent.error().Message();
  auto job = CgroupJob::Create(*parent);
  if (!job) GTEST_SKIP() << job.error().Message();
  std::string dir = (*job)->Dir();
  EXPECT_THAT(dir, StartsWith(*parent + "/brelmoth-job-"));
  ASSERT_FALSE((*job)->Start(shell("sleep 1000 & exit 0")));
  EXPECT_EQ((*job)->Wait(rt::Scope()), (ExitStatus{0, 0}));
  // The shell has ended, but the background sleep keeps the cgroup populated, so Close really has
  // something to kill.
  EXPECT_THAT(readFile(dir + "/cgroup.events"), HasSubstr("populated 1"));
  EXPECT_FALSE((*job)->Close());
  // The kernel refuses to remove a cgroup that still has live processes, so a missing directory
  // also shows that the sleep has ended.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace brelmoth::jobobject
