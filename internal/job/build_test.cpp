// The job build: directories, variables, file variables, masked values and labels.
#include "internal/job/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/rt/platform.h"

namespace brelmoth::job {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A complete, valid input that each test adjusts before calling Build. The defaults describe job
// 42 of group/app in concurrency slot 0.
struct Fixture {
  api::JobPayload payload;
  config::Runner runner;
  BuildInput input;

  explicit Fixture(std::string executor = "docker") {
    payload.ID = 42;
    payload.JobInfo.ProjectPath = "group/app";
    payload.JobInfo.ProjectID = "9";
    runner.Executor = std::move(executor);
    runner.Shell = "bash";
    runner.BuildsDir = "/builds";
    runner.CacheDir = "/cache";
    runner.WorkDir = "/work";
    runner.GitBinary = "git";
    // The short token is the eight characters after the "bcrt_" prefix, "abcd1234"; the trailing
    // "xyz" shows that the rest is cut off.
    runner.ResolvedToken = "bcrt_abcd1234xyz";
    input.SystemID = "s_sys";
    input.Version = "1.2.3";
    input.Revision = "rev";
    input.ConcurrentID = 0;
    input.ConcurrentProjectID = 4;
    input.HostWorkDir = "/work/jobs/job-42-x";
  }
  rt::Result<BuiltJob> Build() {
    // The pointers are set here rather than in the constructor, so they refer to this object's own
    // members even if the fixture was copied. They stay valid only as long as the fixture does.
    input.Payload = &payload;
    input.Runner = &runner;
    return BuildJob(input);
  }
};

// Both executors are held to the same "/" paths, which for the shell executor assumes a host whose
// separator is "/".
TEST(BuildJobTest, DirectoriesOfContainerAndShellExecutors) {
  for (std::string executor : {"docker", "shell"}) {
    Fixture f(executor);
    f.payload.Variables.push_back({.Key = "KEY", .Value = "v", .File = true});
    auto built = f.Build();
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(built->Job.ProjectDir, "/builds/abcd1234/0/group/app");
    // Beside the numeric folder, so no project directory can ever be a temporary one.
    EXPECT_EQ(built->Job.TmpDir, "/builds/abcd1234/0.tmp/group/app");
    EXPECT_EQ(built->Job.HostSourcesDir, "/work/sources/abcd1234/0/group/app");
    EXPECT_EQ(built->Job.HostWorkDir, "/work/jobs/job-42-x");
    ASSERT_EQ(built->Files.size(), 1u);
    EXPECT_EQ(built->Files[0].Path, "/builds/abcd1234/0.tmp/group/app/KEY");
    EXPECT_EQ(built->Files[0].Mode, 0600u);
    // A job sees the path of the file in the variable, not the content "v".
    EXPECT_EQ(built->Resolved.Get("KEY"), "/builds/abcd1234/0.tmp/group/app/KEY");
  }
}

// The second project is named to look like a temporary directory. Its project directory is
// /builds/abcd1234/0/group/app.tmp, while the first one's temporary directory is
// /builds/abcd1234/0.tmp/group/app.
TEST(BuildJobTest, TemporaryDirectoryIsNoOtherProjectsDirectory) {
  Fixture a, b;
  a.payload.JobInfo.ProjectPath = "group/app";
  b.payload.JobInfo.ProjectPath = "group/app.tmp";
  auto tmp = a.Build()->Job.TmpDir;
  auto other = b.Build()->Job.ProjectDir;
  EXPECT_NE(tmp, other);
  // Neither may contain the other. The added "/" limits the match to real parents, so a sibling
  // whose name merely starts the same does not count.
  EXPECT_FALSE(other.starts_with(tmp + "/"));
  EXPECT_FALSE(tmp.starts_with(other + "/"));
}

TEST(BuildJobTest, PathsAreCleaned) {
  // The parts first join to "/builds//x/./y/../z"; cleaning then drops the doubled separator and
  // the ".", and ".." cancels y.
  EXPECT_EQ(JoinPath('/', {"/builds/", "x", "", "./y/../z"}), "/builds/x/z");
  EXPECT_EQ(CleanPath("a//b/./c/..", '/'), "a/b");
  EXPECT_EQ(CleanPath("/../a", '/'), "/a");
  EXPECT_EQ(CleanPath("../a", '/'), "../a");
  EXPECT_EQ(CleanPath("", '/'), ".");
}

TEST(BuildJobTest, ShortTokenWithoutPrefixIsTheFirstEightCharacters) {
  Fixture f;
  f.runner.ResolvedToken = "plaintoken-long";
  EXPECT_EQ(f.Build()->Job.ProjectDir, "/builds/plaintok/0/group/app");
}

// The payload tries to replace CI_PROJECT_DIR, and does so with a file variable, while MINE refers
// to the same key. Both must end up with the predefined directory.
TEST(BuildJobTest, PredefinedVariablesComeFirstAndLast) {
  Fixture f;
  f.runner.Environment = {"RUNNER_ENV=from-runner"};
  f.payload.Variables.push_back({.Key = "MINE", .Value = "at $CI_PROJECT_DIR"});
  f.payload.Variables.push_back({.Key = "CI_PROJECT_DIR", .Value = "/elsewhere", .File = true});
  auto built = f.Build();
  ASSERT_TRUE(built);
  const std::vector<std::pair<std::string, std::string>> predefined = {
      {"CI_BUILDS_DIR", "/builds"},
      {"CI_PROJECT_DIR", "/builds/abcd1234/0/group/app"},
      {"CI_CONCURRENT_ID", "0"},
      {"CI_CONCURRENT_PROJECT_ID", "4"},
      {"CI_RUNNER_EXECUTABLE_ARCH", std::string(rt::kOS) + "/" + std::string(rt::kArch)},
      {"CI_RUNNER_VERSION", "1.2.3"},
      {"CI_RUNNER_REVISION", "rev"},
      {"CI_RUNNER_SHORT_TOKEN", "abcd1234"},
      {"CI_SERVER", "yes"},
  };
  const auto& items = built->Resolved.Items();
  // Nine predefined entries, one from the runner, two from the payload and the nine again, 21 in
  // all. Overridden definitions stay in the list.
  ASSERT_EQ(items.size(), 9u + 1u + 2u + 9u);
  for (size_t i = 0; i < 9; ++i) {
    // Checks the same entry in both blocks: index i at the front and 12 + i at the back.
    for (size_t at : {i, items.size() - 9 + i}) {
      EXPECT_EQ(items[at].Key, predefined[i].first);
      EXPECT_EQ(items[at].Value, predefined[i].second);
      EXPECT_TRUE(items[at].Public && items[at].Raw);
      EXPECT_FALSE(items[at].Masked || items[at].File);
    }
  }
  // The runner's environment directly follows the first block, ahead of the payload's variables.
  EXPECT_EQ(items[9].Key, "RUNNER_ENV");
  EXPECT_EQ(built->Resolved.Get("CI_PROJECT_DIR"), "/builds/abcd1234/0/group/app");
  EXPECT_EQ(built->Resolved.Get("MINE"), "at /builds/abcd1234/0/group/app");
  EXPECT_TRUE(built->Files.empty());  // the predefined value wins over the file variable
  EXPECT_EQ(built->Job.Variables, built->Resolved);
}

// "BAD" has no "=", and the error has to name the entry so that it can be found in the settings.
TEST(BuildJobTest, BadEnvironmentEntryFails) {
  Fixture f;
  f.runner.Environment = {"GOOD=1", "BAD"};
  auto built = f.Build();
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().Message(), ::testing::HasSubstr("BAD"));
}

// "$$" expands to a single "$", so the raw and the expanded text differ. What the job can print is
// the expanded form, and that is what must be among the secrets.
TEST(BuildJobTest, SecretsIncludeExpandedMaskedValuesAndFileContents) {
  Fixture f;
  f.payload.Variables = {
      {.Key = "PASS", .Value = "pa$$word", .Masked = true},
      {.Key = "CERT", .Value = "se$$cret", .Masked = true, .File = true},
      {.Key = "PLAIN", .Value = "shown", .File = true},
  };
  auto built = f.Build();
  ASSERT_TRUE(built);
  const auto& secrets = built->Secrets;
  EXPECT_THAT(secrets, Contains("pa$word"));
  EXPECT_THAT(secrets, Contains("se$cret"));  // the file's content as written
  // The resolved value of a masked file variable is its path, so the path is masked as well as the
  // content.
  EXPECT_THAT(secrets, Contains("/builds/abcd1234/0.tmp/group/app/CERT"));
  EXPECT_THAT(secrets, Not(Contains("shown")));
  ASSERT_EQ(built->Files.size(), 2u);
  EXPECT_EQ(built->Files[0].Content, "se$cret");
}

// When the last definition is a file variable, its resolved value is a path, so the configuration
// has to come from the file's content. With two plain definitions the later one wins.
TEST(BuildJobTest, DockerAuthConfigFromFileVariableIsContentAndMasked) {
  Fixture f;
  f.payload.Variables = {
      {.Key = "DOCKER_AUTH_CONFIG", .Value = "{\"first\":1}"},
      {.Key = "DOCKER_AUTH_CONFIG", .Value = "{\"auths\":{}}", .File = true},
  };
  auto built = f.Build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->Job.DockerAuthConfig, "{\"auths\":{}}");
  EXPECT_THAT(built->Secrets, Contains("{\"auths\":{}}"));

  Fixture plain;
  plain.payload.Variables = {{.Key = "DOCKER_AUTH_CONFIG", .Value = "{\"a\":1}"},
                             {.Key = "DOCKER_AUTH_CONFIG", .Value = "{\"b\":2}"}};
  built = plain.Build();
  EXPECT_EQ(built->Job.DockerAuthConfig, "{\"b\":2}");
  // The variable carries no Masked flag, yet its value is a secret.
  EXPECT_THAT(built->Secrets, Contains("{\"b\":2}"));
}

TEST(BuildJobTest, JobRecordAndLabels) {
  Fixture f;
  f.input.ConcurrentID = 3;
  f.input.Timeout = std::chrono::minutes(10);
  f.payload.Image = api::Image{.Name = "alpine"};
  f.payload.Services = {api::Image{.Name = "db"}};
  // Declared in the test so that it outlives the job record, which holds only a pointer to it.
  rt::StringWriter log;
  f.input.Log = &log;
  auto built = f.Build();
  ASSERT_TRUE(built);
  const executor::Job& job = built->Job;
  EXPECT_EQ(job.ID, 42);
  EXPECT_EQ(job.ProjectPath, "group/app");
  EXPECT_EQ(job.ProjectID, "9");
  EXPECT_EQ(job.Shell, "bash");
  EXPECT_EQ(job.Timeout, std::chrono::minutes(10));
  EXPECT_EQ(job.BuildsDir, "/builds");
  EXPECT_EQ(job.CacheDir, "/cache");
  EXPECT_EQ(job.GitBinary, "git");
  ASSERT_TRUE(job.Image);
  EXPECT_EQ(job.Image->Name, "alpine");
  ASSERT_EQ(job.Services.size(), 1u);
  EXPECT_EQ(job.Log, &log);
  // The match is exact, so an additional label would fail the test too.
  EXPECT_THAT(job.Labels, UnorderedElementsAre(Pair("com.brelmoth.runner.managed", "true"),
                                               Pair("com.brelmoth.runner.system-id", "s_sys"),
                                               Pair("com.brelmoth.runner.short-token", "abcd1234"),
                                               Pair("com.brelmoth.runner.job-id", "42"),
                                               Pair("com.brelmoth.runner.concurrent-id", "3")));
}

}  // namespace
}  // namespace brelmoth::job
