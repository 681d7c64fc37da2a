#include "internal/executor/kubernetes/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/archive/test_zip_writer.h"
#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/memory_executor_for_test.h"
#include "internal/executor/kubernetes/sync_pipe.h"
#include "internal/kube/kube.h"
#include "internal/rt/io.h"
#include "internal/testing/fs_faults/fs_faults.h"

namespace brelmoth::executor::kubernetes {
namespace {

TEST(QuoteShTest, OneShellWord) {
  EXPECT_EQ(quoteSh("a b"), "'a b'");
  EXPECT_EQ(quoteSh("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(quoteSh(""), "''");
}

rt::Error exitError(int code, std::string_view said) {
  return rt::Error::WithDetail(fmt::format("command terminated with exit code {}: {}", code, said),
                               kube::ExitError{.Code = code});
}

TEST(IsMissingPathTest, OnlyAMissingPathCounts) {
  struct Case {
    rt::Error err;
    bool missing;
  } cases[] = {
      {exitError(2, "sh: cd: line 0: can't cd to '/builds/x': No such file or directory"), true},
      {exitError(1, "tar: a: No such file or directory"), true},
      {exitError(1, "tar: a: Cannot open: No such file or directory"), true},
      {exitError(2, "sh: cd: line 0: can't cd to '/root/x': Permission denied"), false},
      {exitError(1, "tar: can't open 'a': Permission denied"), false},
      {exitError(127, "sh: exec: line 0: tar: not found"), false},
      {rt::Error("pods \"vorlank-x-1\" not found"), false},
      {rt::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMissingPath(c.err), c.missing) << c.err.Message();
}

// The helper's read script on a real sh, as an unprivileged user (root may search every
// directory): names that look like options, missing paths and refused ones.
TEST(TarOutScriptTest, NamesAreFilesAndARefusedPathIsNotAMissingOne) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(::testing::TempDir()) / ("tar-out-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "shut/p");
  fs::create_directories(base / "open/p");
  std::ofstream(base / "open/p/-notes.md") << "notes";
  for (const fs::path& p : {base, base / "shut", base / "shut/p", base / "open", base / "open/p",
                            base / "open/p/-notes.md"}) {
    fs::permissions(p, fs::perms::all);
  }
  fs::permissions(base / "shut", fs::perms::none);
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 "
                                                 "--clear-groups "
                                               : "";
  struct Run {
    int code;
    std::string out, err;
  };
  auto run = [&](const std::string& dir, const std::vector<std::string>& names) {
    const std::string out = (base / "out").string(), err = (base / "err").string();
    const int status = std::system((as_user + "sh -c " + quoteSh(tarOutScript(dir, names)) + " >" +
                                    quoteSh(out) + " 2>" + quoteSh(err))
                                       .c_str());
    auto slurp = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  };
  const std::string open = (base / "open/p").string(), shut = (base / "shut/p").string();

  Run notes = run(open, {"-notes.md"});
  EXPECT_EQ(notes.code, 0) << notes.err;
  EXPECT_THAT(notes.out, ::testing::HasSubstr("notes"));

  struct Case {
    std::string dir;
    std::vector<std::string> names;
    std::string said;
    bool missing;
  };
  for (const Case& c : std::vector<Case>{
           {open, {"nope"}, "nope: No such file or directory", true},
           {open, {"-nope/x"}, "-nope/x: No such file or directory", true},
           {(base / "none/p").string(),
            {"."},
            (base / "none/p").string() + ": No such file or "
                                         "directory",
            true},
           {shut, {"."}, shut + ": Permission denied", false},
       }) {
    Run r = run(c.dir, c.names);
    EXPECT_EQ(r.code, 2) << c.said;
    EXPECT_EQ(r.err, c.said + "\n");
    rt::Error err = rt::Error::WithDetail(
        fmt::format("command terminated with exit code 2: {}", r.err), kube::ExitError{.Code = 2});
    EXPECT_EQ(isMissingPath(err), c.missing) << c.said;
  }
  fs::permissions(base / "shut", fs::perms::all);
  fs::remove_all(base);
}

// The file operations against a pod played in memory.
class PodTransferTest : public testing::MemoryPodTest {
 protected:
  void SetUp() override {
    host_ = ::testing::TempDir() + "pod-transfer-" + std::to_string(::getpid());
    std::filesystem::remove_all(host_);
    job_.BuildsDir = "/builds";
    job_.ProjectDir = "/builds/p";
    job_.TmpDir = "/builds/p.tmp";
    job_.HostSourcesDir = host_ + "/src";
  }
  void TearDown() override { std::filesystem::remove_all(host_); }

  // Each of the five operations, by name.
  rt::Error transfer(std::string_view op, const rt::Scope& scope = {}) {
    PodFiles files(*helper_, job_);
    if (op == "ImportSources") return files.ImportSources(scope);
    if (op == "WriteFiles") {
      File f{.Path = job_.TmpDir + "/F", .Content = "f"};
      return files.WriteFiles(scope, std::span(&f, 1));
    }
    if (op == "Extract") {
      const std::string zip = host_ + "/a.zip";
      std::filesystem::create_directories(host_);
      std::ofstream(zip, std::ios::binary)
          << archive::testing::BuildZip({archive::testing::FixtureFile("f", "ff", 0600)});
      return files.Extract(scope, zip, nullptr);
    }
    if (op == "Walk") {
      return files.Walk(scope, nullptr, [](const archive::Entry&, const archive::OpenFunc&) {
        return rt::Error();
      });
    }
    auto read = files.ReadFile(scope, "notes.md", 100);
    return read ? rt::Error() : read.error();
  }

  Job job_;
  std::string host_;
};

// The host's sources folder and the ancestors made for it get mode 0755 whatever the umask.
TEST_F(PodTransferTest, ImportSourcesMakesTheSourcesFolderWithMode0755) {
  job_.HostSourcesDir = host_ + "/made/src";
  std::filesystem::create_directories(host_);
  const mode_t umask = ::umask(077);
  rt::Error err = transfer("ImportSources");
  ::umask(umask);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& folder : {host_ + "/made", job_.HostSourcesDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// A copy of the sources ends with the error of whatever it could not read on the host.
TEST_F(PodTransferTest, ImportSourcesEndsWithWhatItCouldNotRead) {
  using ::brelmoth::testing::UnreadableItem;
  for (UnreadableItem::Kind kind : UnreadableItem::kKinds) {
    std::filesystem::remove_all(job_.HostSourcesDir);
    std::filesystem::create_directories(job_.HostSourcesDir);
    std::ofstream(job_.HostSourcesDir + "/a") << "a";
    UnreadableItem item(job_.HostSourcesDir, kind);
    SCOPED_TRACE(item.Name());
    ::brelmoth::testing::ModeBitsBind modes;
    EXPECT_EQ(transfer("ImportSources").Message(), item.WalkError());
  }
}

rt::Error killed() {
  return rt::Error::WithDetail("command terminated with exit code 137",
                               kube::ExitError{.Code = 137});
}

// A command killed because the pod failed under it, or refused because its container no longer
// runs, fails with the pod's classified failure, also when the pod's status tells it only a
// moment after the command ended.
TEST_F(PodTransferTest, APodThatFailedUnderATransferNamesTheFailure) {
  struct Case {
    std::string op;
    std::function<void(kube::PodStatus&)> fail;
    std::string reason, message;
  };
  auto deadline = [](kube::PodStatus& s) {
    s.Phase = std::string("Failed");
    s.Reason = std::string("DeadlineExceeded");
  };
  auto evicted = [](kube::PodStatus& s) {
    s.Phase = std::string("Failed");
    s.Reason = std::string("Evicted");
    s.Message = std::string("The node was low on memory.");
  };
  auto helper_oom = [](kube::PodStatus& s) {
    for (kube::ContainerStatus& c : s.ContainerStatuses.value) {
      if (c.Name.value != "helper") continue;
      c.State.value.Running = {};
      c.State.value.Terminated = kube::ContainerStateTerminated{};
      c.State.value.Terminated.value.ExitCode = 137;
      c.State.value.Terminated.value.Reason = std::string("OOMKilled");
    }
  };
  const std::string oom =
      "the helper container was killed because it reached its memory limit; raise "
      "kubernetes.helper.memory_limit or the job's memory request";
  const std::vector<Case> cases = {
      {"ImportSources", deadline, "job_execution_timeout", "the job pod reached its deadline"},
      {"WriteFiles", evicted, "runner_system_failure",
       "the job pod was evicted from its node: The node was low on memory."},
      {"Extract", helper_oom, "runner_system_failure", oom},
      {"Walk", deadline, "job_execution_timeout", "the job pod reached its deadline"},
      {"ReadFile", helper_oom, "runner_system_failure", oom},
  };
  auto refused = [](std::string message) {
    return kube::MakeStatusError(
        kube::APIStatus{.Code = 400, .Reason = "BadRequest", .Message = std::move(message)});
  };
  // How the command ends: killed, or refused in the API server's or the kubelet's words.
  const std::vector<rt::Error> endings = {
      killed(), refused("container helper is not running"),
      refused("unable to upgrade connection: container not found (\"helper\")")};
  for (const Case& c : cases) {
    for (const rt::Error& ended : endings) {
      SCOPED_TRACE(c.op + ": " + ended.Message());
      restartPod();
      std::thread late;
      client_.on_exec = [&](const rt::Scope&, const kube::ExecOptions&) {
        if (late.joinable()) return ended;
        late = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          setPodStatus(c.fail);
        });
        return ended;
      };
      rt::Error err = transfer(c.op);
      late.join();
      client_.on_exec = nullptr;
      EXPECT_EQ(ReasonOf(err), c.reason);
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

// A transfer whose stream the failed pod never ends gives way to the failure that the watcher
// records, in both directions.
TEST_F(PodTransferTest, ATransferStalledInAFailedPodEndsWithThePodsFailure) {
  section_.PollInterval.Value = std::chrono::milliseconds(10);  // the watcher looks each second
  for (const std::string op : {"ImportSources", "Walk"}) {
    SCOPED_TRACE(op);
    restartPod();
    std::atomic<bool> stalled = false;
    client_.on_exec = [&](const rt::Scope& scope, const kube::ExecOptions&) {
      stalled = true;
      scope.Wait();
      return scope.Err();
    };
    std::thread kubelet([&] {
      while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      setPodStatus([](kube::PodStatus& s) {
        s.Phase = std::string("Failed");
        s.Reason = std::string("DeadlineExceeded");
      });
      watch_->Start();
    });
    const rt::Scope job = rt::Scope::Background().WithTimeout(std::chrono::seconds(20));
    rt::Error err = transfer(op, job);
    kubelet.join();
    client_.on_exec = nullptr;
    EXPECT_FALSE(job.Done());
    EXPECT_EQ(ReasonOf(err), "job_execution_timeout");
    EXPECT_EQ(err.Message(), "the job pod reached its deadline");
  }
}

// A failed command of a pod that is well stays the command's failure, with the end of what it
// said.
TEST_F(PodTransferTest, AFailedCommandKeepsTheEndOfItsStandardError) {
  client_.on_exec = [](const rt::Scope&, const kube::ExecOptions& o) {
    for (int i = 0; i < 40000; ++i) {
      (void)o.Stderr->Write(fmt::format("tar: ./f{}: Cannot open: Permission denied\n", i));
    }
    return rt::Error::WithDetail("command terminated with exit code 2", kube::ExitError{.Code = 2});
  };
  rt::Error err = transfer("Walk");
  client_.on_exec = nullptr;
  ASSERT_TRUE(err);
  EXPECT_EQ(ReasonOf(err), "");
  EXPECT_NE(rt::As<kube::ExitError>(err), nullptr);
  EXPECT_LE(err.Message().size(), 16u * 1024 + 64);
  EXPECT_THAT(err.Message(),
              ::testing::StartsWith("command terminated with exit code 2: ...\ntar: "));
  EXPECT_THAT(err.Message(),
              ::testing::EndsWith("\ntar: ./f39999: Cannot open: Permission denied"));
}

TEST(RelativeToTest, BelowTheBaseOrAsItIs) {
  EXPECT_EQ(relativeTo("/builds/g/p", "/builds"), "g/p");
  EXPECT_EQ(relativeTo("/builds//g/./x/../p/", "/builds/"), "g/p");
  EXPECT_EQ(relativeTo("/buildsx/p", "/builds"), "/buildsx/p");
  EXPECT_EQ(relativeTo("/builds/g/p.tmp", "/builds"), "g/p.tmp");
}

TEST(SyncPipeTest, WriterWaitsForTheReaderAndSeesItsClose) {
  SyncPipe pipe;
  rt::Error first, second;
  std::thread writer([&] {
    first = pipe.Writer().Write("hello");
    second = pipe.Writer().Write("never read");
    pipe.CloseWrite({});
  });
  char buf[3];
  std::string got;
  while (got.size() < 5) {
    auto n = pipe.Reader().Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  const rt::Error done("transfer finished");
  pipe.CloseRead(done);
  writer.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second.SameAs(done));
}

TEST(SyncPipeTest, ReaderSeesTheEndOrTheWritersError) {
  SyncPipe ended;
  ended.CloseWrite({});
  char c;
  EXPECT_EQ(ended.Reader().Read(&c, 1).value(), 0u);
  SyncPipe failed;
  failed.CloseWrite(rt::Error("boom"));
  auto n = failed.Reader().Read(&c, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "boom");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
