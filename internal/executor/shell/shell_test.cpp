/*
 * Runs real shells on the host through the executor made by New and checks what they leave behind:
 * exit codes, log text, files and processes. The fixture gives each of its tests fresh folders, a
 * log and a cancelable scope, and prepared() hands back an executor after its Prepare. Tests that
 * stop a running step cancel the scope from a second thread once a marker shows in the log, then
 * look up the process ID the script wrote to a file. The last test calls runProcess directly, to
 * choose the containment that Run leaves at its default.
 */
#include "internal/executor/shell/shell.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/archive/entry.h"
#include "internal/executor/errors.h"
#include "internal/executor/shell/process.h"
#include "internal/executor/shell/test_support.h"
#include "internal/jobobject/jobobject.h"
#include "internal/shellscript/shellscript.h"
#include "internal/testing/fs_faults/fs_faults.h"

namespace brelmoth::executor::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command step(std::vector<std::string> lines, vars::List env = {}) {
  auto script = shellscript::Script{.Shell = "bash", .Lines = std::move(lines)}.Build();
  EXPECT_TRUE(script.has_value());
  return Command{.Name = "step_script", .Script = script.value_or(""), .Env = std::move(env)};
}

// Linux lists one entry per thread under /proc/self/task; the names starting with a dot are "."
// and "..", not threads. Gives -1 when the folder cannot be opened.
int threadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

class ShellExecutorTest : public ::testing::Test {
 protected:
  // Prepare makes only the parent of the project directory, so the directory itself is made here
  // for the tests that start steps or read files in it.
  void SetUp() override { std::filesystem::create_directories(layout_.project); }

  std::unique_ptr<Executor> prepared(Job job) {
    auto executor = New(std::move(job));
    rt::Error err = executor->Prepare(scope_);
    EXPECT_FALSE(err) << err.Message();
    return executor;
  }
  std::unique_ptr<Executor> prepared() { return prepared(layout_.MakeJob(&log_)); }

  JobLayout layout_;
  SyncLog log_;
  rt::Scope scope_ = rt::Scope::Background().Child();
};

TEST_F(ShellExecutorTest, StandardOutputAndErrorShareOneStreamInOrder) {
  auto executor = prepared();
  auto code =
      executor->Run(scope_, step({"echo out-1", "echo err-2 >&2", "echo out-3", "echo err-4 >&2"}));
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 0);
  std::string text = log_.Text();
  size_t last = 0;
  // The newlines make each marker match a whole line, not the same words inside a longer one.
  // Neighbouring markers may share a newline: if "\nout-1\n" starts at 40, "\nerr-2\n" can start
  // at 46, so each search runs over the whole text and only the positions are compared.
  for (std::string_view marker : {"\nout-1\n", "\nerr-2\n", "\nout-3\n", "\nerr-4\n"}) {
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker << " missing from " << text;
    EXPECT_GT(at, last) << marker << " out of order in " << text;
    last = at;
  }
}

// The shell itself ignores SIGTERM, as does the sleep it runs: only the kill after the grace
// period ends them.
TEST_F(ShellExecutorTest, StepIgnoringSigtermIsKilledAfterTenSeconds) {
  auto executor = prepared();
  std::string pid_file = layout_.work + "/shell.pid";
  // The process ID is written before "started", so the file is complete when the cancel comes. An
  // ignored signal stays ignored across exec, which is why the sleep outlasts the SIGTERM too.
  Command command{.Name = "step_script",
                  .Script = "trap '' TERM\necho $$ > " + pid_file + "\necho started\nsleep 600\n"};
  Clock::time_point canceled;
  std::jthread canceler([&] {
    ASSERT_TRUE(log_.WaitFor("started\n", 120s));
    // Taken before Cancel, so the time measured covers the whole grace and cannot come out short
    // of 10 s.
    canceled = Clock::now();
    scope_.Cancel(rt::Error("the job was canceled"));
  });
  auto code = executor->Run(scope_, command);
  Clock::duration took = Clock::now() - canceled;
  canceler.join();

  ASSERT_FALSE(code.has_value()) << "exit code " << *code;
  EXPECT_TRUE(rt::Is(code.error(), rt::ErrCanceled)) << code.error().Message();
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 60s);
  int pid = std::atoi(ReadText(pid_file).c_str());
  // atoi gives 0 for text that is no number; without this check ProcessRuns could be asked about a
  // process the script never named.
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(ProcessRuns(pid));
}

// The shell exits while a background process keeps the output open: the exit code comes after
// the output grace, the background process is killed, and no thread of the executor is left to
// write to the job log, which is destroyed right after Run.
TEST_F(ShellExecutorTest, ExitWhileBackgroundProcessRuns) {
  auto log = std::make_unique<SyncLog>();
  auto executor = prepared(layout_.MakeJob(log.get()));
  ASSERT_TRUE(executor->Run(scope_, step({"true"})).has_value());  // starts the shared timer
  // Counted after a first step, so that the shared timer's thread is part of the baseline and only
  // threads left by the second step would show.
  int threads = threadCount();

  std::string pid_file = layout_.work + "/background.pid";
  Clock::time_point start = Clock::now();
  // The sleep inherits the output pipe, so the pipe does not end when the shell exits with 3.
  // runProcess waits out the 2 s grace, cuts the copier off, kills the sleep and still returns 3.
  auto code = executor->Run(scope_, step({"sleep 1000 & echo $! > " + pid_file, "exit 3"}));
  Clock::duration took = Clock::now() - start;
  log.reset();

  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 3);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(threadCount(), threads);
  int pid = std::atoi(ReadText(pid_file).c_str());
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(ProcessRuns(pid));
}

// The scope ends while the shell has exited but what it left behind still holds the output:
// the step counts as stopped, not as finished, and nothing of it is left.
TEST_F(ShellExecutorTest, ScopeEndingDuringTheOutputGraceStopsTheStep) {
  auto executor = prepared();
  std::string pid_file = layout_.work + "/background.pid";
  // The cancel has to land before the 2 s output grace is over. Whether it comes just before the
  // shell exits or just after, the sleep still holds the pipe, and runProcess finds the scope
  // ended and goes through stopStep instead of returning 0.
  std::jthread canceler([&] {
    ASSERT_TRUE(log_.WaitFor("leaving\n", 120s));
    scope_.Cancel();
  });
  Clock::time_point start = Clock::now();
  auto code =
      executor->Run(scope_, step({"sleep 1000 & echo $! > " + pid_file, "echo leaving", "exit 0"}));
  Clock::duration took = Clock::now() - start;
  canceler.join();

  ASSERT_FALSE(code.has_value()) << "exit code " << *code;
  EXPECT_TRUE(rt::Is(code.error(), rt::ErrCanceled)) << code.error().Message();
  EXPECT_LT(took, 30s);
  int pid = std::atoi(ReadText(pid_file).c_str());
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(ProcessRuns(pid));
}

// The three settings cover upper case, lower case and the bare prefix with nothing after it. Two
// of the values share "bcrt_", so one search over the output of env covers both.
TEST_F(ShellExecutorTest, EnvironmentHoldsVariablesButNoRunnerSettings) {
  ::setenv("VORLANK_RUNNER_TOKEN", "bcrt_upper", 1);
  ::setenv("vorlank_runner_token", "bcrt_lower", 1);
  ::setenv("VORLANK_RUNNER_", "bare", 1);
  Job job = layout_.MakeJob(&log_);
  job.Variables = vars::List{{.Key = "JOB_VAR", .Value = "job"}, {.Key = "SHARED", .Value = "job"}};
  auto executor = prepared(std::move(job));
  auto code = executor->Run(scope_, step({"env"}, vars::List{{.Key = "SHARED", .Value = "step"}}));
  ::unsetenv("VORLANK_RUNNER_TOKEN");
  ::unsetenv("vorlank_runner_token");
  ::unsetenv("VORLANK_RUNNER_");

  // The settings are already unset here, because a failed ASSERT leaves the test at once and would
  // pass them on to later tests.
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  std::string text = log_.Text();
  EXPECT_EQ(text.find("bcrt_"), std::string::npos) << text;
  EXPECT_EQ(text.find("VORLANK_RUNNER_="), std::string::npos) << text;
  EXPECT_NE(text.find("\nJOB_VAR=job\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSHARED=step\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("SHARED=job"), std::string::npos) << text;
}

TEST_F(ShellExecutorTest, WorkingDirectoryFallsBackToHostWorkDir) {
  auto executor = prepared();
  for (bool project_exists : {true, false}) {
    if (!project_exists) std::filesystem::remove_all(layout_.project);
    std::string file = layout_.root + "/pwd";
    auto code = executor->Run(scope_, step({"pwd > " + file}));
    ASSERT_TRUE(code.has_value()) << code.error().Message();
    EXPECT_EQ(ReadText(file), (project_exists ? layout_.project : layout_.work) + "\n");
  }
}

TEST_F(ShellExecutorTest, StepWithoutAnyWorkingDirectoryNeverStarts) {
  Job job = layout_.MakeJob(&log_);
  job.HostWorkDir = layout_.root + "/missing-work";
  auto executor = prepared(std::move(job));
  // With the project gone Run picks HostWorkDir, which is missing too, so the start fails. The
  // marker's folder does exist, so a step that ran would have left the file.
  std::filesystem::remove_all(layout_.project);
  std::string marker = layout_.root + "/ran";
  auto code = executor->Run(scope_, step({"touch " + marker}));
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(IsNotStarted(code.error())) << code.error().Message();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ShellExecutorTest, AnEndedScopeStartsNoStep) {
  auto executor = prepared();
  const std::string marker = layout_.root + "/ran";
  // runProcess looks at the scope before it makes a job object, and returns the scope's own error
  // without wrapping it as not started.
  const rt::Scope ended = scope_.Child();
  ended.Cancel(rt::Error("the job was canceled"));
  auto code = executor->Run(ended, step({"touch " + marker}));
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(rt::Is(code.error(), rt::ErrCanceled)) << code.error().Message();
  EXPECT_FALSE(IsNotStarted(code.error())) << "not to be retried";
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ShellExecutorTest, PrepareRejectsUnusableShells) {
  struct Case {
    std::string shell, text;
  };
  std::vector<Case> cases = {{"fish", "unsupported shell \"fish\""}};
  // Where powershell.exe is installed the lookup in Prepare would succeed, so the case is added
  // only on hosts without it.
  if (!jobobject::LookPath("powershell.exe")) {
    cases.push_back({"powershell", "powershell.exe is not installed on the runner host"});
  }
  for (const Case& c : cases) {
    rt::Error err = New(layout_.MakeJob(&log_, c.shell))->Prepare(scope_);
    ASSERT_TRUE(err) << c.shell;
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(ReasonOf(err), "runner_configuration_error");
  }
  EXPECT_FALSE(std::filesystem::exists(layout_.tmp)) << "nothing is made for a failed shell";
}

TEST_F(ShellExecutorTest, PrepareWarnsAndEmptiesTheTemporaryDirectory) {
  std::filesystem::remove_all(layout_.root + "/builds");
  // The stale folder and the mode 0755 must both be gone after Prepare. The 07777 mask below also
  // takes in the set-ID and sticky bits, so 0700 has to be the whole mode.
  std::filesystem::create_directories(layout_.tmp + "/stale");
  std::filesystem::permissions(layout_.tmp, std::filesystem::perms(0755));
  Job job = layout_.MakeJob(&log_);
  job.Image = api::Image{.Name = "alpine:3"};
  // The quote inside the second name shows that names are escaped before they reach the log: it
  // comes out as \".
  job.Services = {api::Image{.Name = "postgres"}, api::Image{.Name = "redis\"x"}};
  auto executor = prepared(std::move(job));

  EXPECT_EQ(log_.Text(),
            "\x1b[0;33mWARNING: the image \"alpine:3\" is ignored by the shell executor\x1b[0;m\n"
            "\x1b[0;33mWARNING: the service \"postgres\" is ignored by the shell executor\x1b[0;m\n"
            "\x1b[0;33mWARNING: the service \"redis\\\"x\" is ignored by the shell "
            "executor\x1b[0;m\n");
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(layout_.project).parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(layout_.tmp));
  struct stat st {};
  ASSERT_EQ(::stat(layout_.tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Job without_tmp = layout_.MakeJob(&log_);
  without_tmp.TmpDir.clear();
  EXPECT_TRUE(New(std::move(without_tmp))->Prepare(scope_));
}

// Project "group/app.tmp" is a project of its own: nothing the job of "group/app" does with its
// temporary directory may touch that checkout.
TEST_F(ShellExecutorTest, TemporaryDirectoryIsNeverDerivedFromTheProjectDirectory) {
  // Has the project's path as a prefix, yet WriteFiles must refuse it because it does not lie in
  // TmpDir.
  std::string neighbour = layout_.project + ".tmp";
  std::filesystem::create_directories(neighbour);
  std::ofstream(neighbour + "/checkout") << "other project";

  auto executor = prepared();
  rt::Error err = executor->WriteFiles(
      scope_, std::vector<File>{{.Path = layout_.tmp + "/SECRET", .Content = "s"}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(executor->WriteFiles(
      scope_, std::vector<File>{{.Path = neighbour + "/SECRET", .Content = "s"}}));
  err = executor->Cleanup(rt::Scope::Background());
  ASSERT_FALSE(err) << err.Message();

  EXPECT_FALSE(std::filesystem::exists(layout_.tmp));
  EXPECT_EQ(ReadText(neighbour + "/checkout"), "other project");
  EXPECT_FALSE(std::filesystem::exists(neighbour + "/SECRET"));
  EXPECT_TRUE(std::filesystem::is_directory(layout_.project)) << "the project stays";
}

TEST_F(ShellExecutorTest, WriteFilesReplacesALinkInsteadOfFollowingIt) {
  auto executor = prepared();
  // WriteFiles unlinks the name, which removes the link and not its target, then creates the file
  // with O_EXCL. Without the unlink the exclusive open would fail on the existing link.
  std::filesystem::create_symlink(layout_.outside, layout_.tmp + "/VARIABLE");
  rt::Error err = executor->WriteFiles(
      scope_, std::vector<File>{{.Path = layout_.tmp + "/VARIABLE", .Content = "value"}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(layout_.outside), "outside secret\n");
  EXPECT_FALSE(std::filesystem::is_symlink(layout_.tmp + "/VARIABLE"));
  EXPECT_EQ(ReadText(layout_.tmp + "/VARIABLE"), "value");
}

TEST_F(ShellExecutorTest, ReadFileFollowsOnlyLinksThatStayInside) {
  auto executor = prepared();
  const std::string& p = layout_.project;
  std::filesystem::create_directories(p + "/docs");
  std::ofstream(p + "/docs/notes.md") << "release notes";
  std::filesystem::create_symlink("docs/notes.md", p + "/inside-link");
  std::filesystem::create_symlink(layout_.outside, p + "/outside-link");
  std::filesystem::create_symlink("../../../../outside/secret", p + "/climbing-link");
  std::filesystem::create_symlink("docs", p + "/dir-link");
  ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0600), 0);

  for (std::string_view name : {"inside-link", "dir-link/notes.md"}) {
    auto read = executor->ReadFile(scope_, name, 100);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().Message();
    EXPECT_EQ(*read, "release notes");
  }
  // The links fail once they are resolved, the names with ".." already as text:
  // "../app/docs/notes.md" leads back into the project and is still refused.
  for (std::string_view name :
       {"outside-link", "climbing-link", "../app/docs/notes.md", "docs/../../secret"}) {
    auto read = executor->ReadFile(scope_, name, 100);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_TRUE(rt::Is(read.error(), archive::ErrPathEscapes))
        << name << ": " << read.error().Message();
  }
  // The pipe has no writer, so a blocking open would hang here; the type check on the open
  // descriptor turns it away, like the folders.
  for (std::string_view name : {"docs", "dir-link", "fifo"}) {
    auto read = executor->ReadFile(scope_, name, 100);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().Message(), "not a regular file") << name;
  }
}

// The project walk collects what it can read: an item it cannot read is left out, no error.
TEST_F(ShellExecutorTest, WalkLeavesOutWhatItCannotRead) {
  using ::brelmoth::testing::UnreadableItem;
  auto executor = prepared();
  for (UnreadableItem::Kind kind : UnreadableItem::kKinds) {
    std::filesystem::remove_all(layout_.project);
    std::filesystem::create_directories(layout_.project);
    std::ofstream(layout_.project + "/a") << "a";
    UnreadableItem item(layout_.project, kind);
    SCOPED_TRACE(item.Name());
    std::vector<std::string> names;
    ::brelmoth::testing::ModeBitsBind modes;
    rt::Error err = executor->Walk(scope_, nullptr, [&](const archive::Entry& e, const auto&) {
      names.push_back(e.Name);
      return rt::Error();
    });
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> want = {"a"};
    if (kind != UnreadableItem::kLink) want.push_back(item.Name());  // visited, not entered
    EXPECT_EQ(names, want);
  }
}

// Both ways of keeping a step's processes together end what the step left behind.
TEST(RunProcess, KillsWhatTheShellLeftBehind) {
  JobLayout layout;
  for (auto containment : {jobobject::Containment::kCgroup, jobobject::Containment::kSubreaper}) {
    if (!jobobject::New(containment)) {
      std::cout << "no cgroup can be made here; skipping that containment\n";
      continue;
    }
    SyncLog log;
    std::string pid_file = layout.work + "/left.pid";
    // setsid moves the sleep out of the shell's process group, so a signal to that group would
    // miss it and it takes the job object to end it. It also holds the output open until the 1 s
    // grace has passed.
    StepProcess process{
        .Command = {.Path = "sh", .Args = {"sh", "-s"}, .Env = {"PATH=/usr/bin:/bin"}},
        .Stdin = "setsid sleep 1000 & echo $! > " + pid_file + "\necho done\nexit 7\n",
        .Output = &log,
        .OutputGrace = 1s,
        .Containment = containment};
    auto code = runProcess(rt::Scope::Background(), process, 10s);
    ASSERT_TRUE(code.has_value()) << code.error().Message();
    EXPECT_EQ(*code, 7);
    // The whole log can be compared, since sh reads this script as it stands and nothing is added
    // to it.
    EXPECT_EQ(log.Text(), "done\n");
    int pid = std::atoi(ReadText(pid_file).c_str());
    ASSERT_GT(pid, 1);
    EXPECT_FALSE(ProcessRuns(pid));
  }
}

}  // namespace
}  // namespace brelmoth::executor::shell
