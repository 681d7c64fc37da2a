/*
 * Pins down the runner description, the feature flags per executor and the exact bytes of job-log
 * lines. The expected escape sequences are spelled out instead of built from the colour constants,
 * so changing a constant fails here too.
 */
#include <gtest/gtest.h>

#include "internal/job/job.h"
#include "internal/job/joblog.h"
#include "internal/rt/platform.h"

namespace brelmoth::job {
namespace {

TEST(InfoTest, DescribesTheBuildAndTheRunner) {
  api::Info info = Info("box", "", "", "custom", "sh");
  EXPECT_EQ(info.Name, "box");
  EXPECT_EQ(info.Version, "dev");
  EXPECT_EQ(info.Revision, "");
  EXPECT_EQ(info.Platform, rt::kOS);
  EXPECT_EQ(info.Architecture, rt::kArch);
  EXPECT_EQ(info.Executor, "custom");
  EXPECT_EQ(info.Shell, "sh");
  // The counterpart of the "dev" case above: a version that is given must pass through unchanged.
  EXPECT_EQ(Info("box", "1.0", "r", "shell", "bash").Version, "1.0");
}

TEST(InfoTest, ContainerFeaturesFollowTheExecutor) {
  struct Case {
    std::string executor;
    bool container, docker;
  };
  // "kubernetes" is the row that separates the two columns: it runs containers, yet must not claim
  // DockerPlatform.
  for (const Case& c : {Case{"shell", false, false}, Case{"custom", false, false},
                        Case{"docker", true, true}, Case{"kubernetes", true, false}}) {
    SCOPED_TRACE(c.executor);
    api::Features f = Features(c.executor);
    EXPECT_EQ(f.Image, c.container);
    EXPECT_EQ(f.Services, c.container);
    EXPECT_EQ(f.ServiceVariables, c.container);
    EXPECT_EQ(f.ImagePullPolicy, c.container);
    EXPECT_EQ(f.DockerPlatform, c.docker);
    EXPECT_TRUE(f.Variables && f.Artifacts && f.ArtifactsExclude && f.Cache &&
                f.FallbackCacheKeys && f.MultiBuildSteps && f.ReturnExitCode && f.TraceChecksum &&
                f.TraceSize && f.Cancelable && f.CancelGracefully && f.ReleaseStep && f.Masking);
  }
}

TEST(JobLogTest, LineForms) {
  EXPECT_EQ(Line("", "plain"), "plain\n");
  // The reset comes before the line feed, so the colour does not run on into the next line.
  EXPECT_EQ(Line(kRed, "ERROR: x"), "\x1b[31;1mERROR: x\x1b[0;m\n");
  EXPECT_EQ(SectionStartLine(1700000000, "get_sources", "Getting source"),
            "section_start:1700000000:get_sources\r\x1b[0K\x1b[36;1mGetting source\x1b[0;m\n");
  EXPECT_EQ(SectionEndLine(1700000000, "get_sources"),
            "section_end:1700000000:get_sources\r\x1b[0K\n");
  // Goes through JobLog itself, which adds the "WARNING: " prefix and the yellow.
  rt::StringWriter out;
  JobLog log(out);
  log.Warn("careful");
  EXPECT_EQ(out.data(), "\x1b[0;33mWARNING: careful\x1b[0;m\n");
}

}  // namespace
}  // namespace brelmoth::job
