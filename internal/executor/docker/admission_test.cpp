/*
 * Exercises the admission rules both through Admit and through its helpers. The first test is a
 * table in which a case changes a valid section and an empty job, then compares the refusal text
 * and reason; several cases break two rules at once to pin down which check runs first. The second
 * follows one section through three jobs, from no image record to a full one. The last two tests
 * call ParsePlatform and ResolveUser directly for the edge cases of splitting and matching.
 */
#include "internal/executor/docker/admission.h"

#include <gtest/gtest.h>

#include "internal/executor/errors.h"

namespace brelmoth::executor::docker {
namespace {

// The smallest section an empty job is admitted with: the name, service, user and DNS settings
// stay at their defaults, so a case sets only what it is about.
config::Docker section() {
  config::Docker dc;
  dc.Image = "busybox:latest";
  dc.PullPolicy = {"always"};
  return dc;
}

api::Image image(std::string name) { return api::Image{.Name = std::move(name)}; }

TEST(AdmissionTest, RefusalsInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    // Runs on a fresh section and job and may change both before Admit sees them.
    std::function<void(config::Docker&, Job&)> set;
    std::string want;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"image not allowed",
       [](config::Docker& dc, Job& job) {
         dc.AllowedImages = {"library/*", "ruby:*"};
         job.Image = image("python:3");
         dc.ServicesLimit = 0;  // also broken, but checked later
         job.Services = {image("db")};
       },
       "the image \"python:3\" is not allowed by this runner (allowed_images: library/*, ruby:*)"},
      {"an invalid pattern matches nothing",
       [](config::Docker& dc, Job&) {
         // The job names no image, so the section's busybox:latest is what gets checked. The
         // broken first pattern must neither match nor stop the second from matching.
         dc.AllowedImages = {"[", "busybox:*"};
       },
       ""},
      {"services limit 0",
       [](config::Docker& dc, Job& job) {
         dc.ServicesLimit = 0;
         job.Services = {image("db")};
         // The service "db" would fail this list as well; the expected text shows that the limit
         // is checked before the names.
         dc.AllowedServices = {"other"};
       },
       "the job defines 1 services, this runner allows 0"},
      {"services limit absent", [](config::Docker&, Job& job) { job.Services.resize(50); }, ""},
      {"service not allowed",
       [](config::Docker& dc, Job& job) {
         dc.AllowedServices = {"postgres:*"};
         // The first service matches postgres:*, so the refusal must name the second one: every
         // service is checked, not just the first.
         job.Services = {image("postgres:15"), image("redis:7")};
         job.Image = image("busybox");
         // Also refused on its own, since the section's only policy is "always". The services
         // check comes earlier and wins.
         job.Image->PullPolicy = {"never"};
       },
       "the service \"redis:7\" is not allowed by this runner (allowed_services: postgres:*)"},
      {"pull policy not allowed, list printed empty",
       [](config::Docker& dc, Job& job) {
         // With allowed_pull_policies empty too, no policy is left to allow, and the message ends
         // in an empty list.
         dc.PullPolicy.clear();
         job.Image = image("busybox");
         job.Image->PullPolicy = {"always"};
         // A platform of one part is invalid as well, but it is parsed only after the pull
         // policies pass.
         job.Image->Docker = api::DockerOptions{.Platform = "linux"};
       },
       "the pull policy \"always\" of the job is not allowed by this runner (allowed: )"},
      {"pull policy checked against allowed_pull_policies",
       [](config::Docker& dc, Job& job) {
         // This list replaces the section's pull_policy for the check, so "always" is refused
         // although pull_policy contains it.
         dc.AllowedPullPolicies = {"if-not-present"};
         job.Image = image("busybox");
         job.Image->PullPolicy = {"if-not-present", "always"};
       },
       "the pull policy \"always\" of the job is not allowed by this runner (allowed: "
       "if-not-present)"},
      {"platform",
       [](config::Docker&, Job& job) {
         job.Image = image("busybox");
         // The trailing slash leaves an empty architecture, which is refused, unlike an empty
         // variant.
         job.Image->Docker = api::DockerOptions{.Platform = "linux/", .User = "nobody"};
       },
       "invalid platform \"linux/\" (os/arch[/variant])"},
      {"user refused with docker.user set",
       [](config::Docker& dc, Job& job) {
         // With docker.user set and no allowed_users, a job may ask only for that same user.
         dc.User = "1000";
         job.Image = image("busybox");
         job.Image->Docker = api::DockerOptions{.User = "0"};
       },
       "the job asks to run its image as user \"0\", which this runner does not allow "
       "(docker.user \"1000\", docker.allowed_users: )"},
      {"user refused by allowed_users",
       [](config::Docker& dc, Job& job) {
         // An entry with a group admits just its exact text, so plain 1000 is refused here.
         dc.AllowedUsers = {"1000:50", "nobody"};
         job.Image = image("busybox");
         job.Image->Docker = api::DockerOptions{.User = "1000"};
       },
       "the job asks to run its image as user \"1000\", which this runner does not allow "
       "(docker.user \"\", docker.allowed_users: 1000:50, nobody)"},
      {"dns",
       [](config::Docker& dc, Job&) {
         // The first address is valid, so the message must quote the second entry.
         dc.DNS = {"10.0.0.1", "dns.example"};
       },
       "docker.dns \"dns.example\" is not an IP address"},
      {"network mode with services",
       [](config::Docker& dc, Job& job) {
         dc.NetworkMode = "host";
         job.Services = {image("db")};
       },
       "services need the per-job network: remove docker.network_mode from the runner "
       "configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no change leaks into the next one.
    config::Docker dc = section();
    Job job;
    c.set(dc, job);
    auto admitted = Admit(dc, job);
    if (c.want.empty()) {
      EXPECT_TRUE(admitted.has_value()) << admitted.error().Message();
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below read error(), which needs a failed
    // result.
    ASSERT_FALSE(admitted.has_value());
    EXPECT_EQ(admitted.error().Message(), c.want);
    EXPECT_EQ(ReasonOf(admitted.error()), "runner_configuration_error");
  }
}

TEST(AdmissionTest, ImageRecordGivesImageEntrypointPoliciesPlatformAndUser) {
  config::Docker dc = section();
  dc.User = "runner";
  dc.PullPolicy = {"if-not-present", "never"};
  // The second address has capitals and a spelled-out zero group, to show that the result holds
  // the canonical form and not the configured text.
  dc.DNS = {"10.0.0.1", "2001:DB8::0:1"};
  dc.AllowedUsers = {"1000"};

  // With no image record, everything comes from the section: its image, both pull policies in
  // their order and docker.user.
  Job job;
  auto plain = Admit(dc, job);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_EQ(plain->Image, "busybox:latest");
  EXPECT_FALSE(plain->Entrypoint.has_value());
  EXPECT_EQ(plain->PullPolicies, (std::vector<std::string>{"if-not-present", "never"}));
  EXPECT_FALSE(plain->Platform.has_value());
  EXPECT_EQ(plain->User, "runner");
  EXPECT_EQ(plain->DNS, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));

  // A record with an empty name is no record: its options are not read.
  job.Image = api::Image{.Entrypoint = {"/bin/sh"}, .PullPolicy = {"always"}};
  auto unnamed = Admit(dc, job);
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().Message();
  EXPECT_EQ(unnamed->Image, "busybox:latest");
  EXPECT_FALSE(unnamed->Entrypoint.has_value());

  // Each wish passes by a different rule: "never" is listed in pull_policy, the platform has three
  // parts, and 1000:50 is admitted by the allowed_users entry 1000. The image passes because
  // allowed_images is empty.
  job.Image =
      api::Image{.Name = "registry.local:5000/team/app:1",
                 .Entrypoint = {"/bin/sh", "-c"},
                 .PullPolicy = {"never"},
                 .Docker = api::DockerOptions{.Platform = "linux/arm/v7", .User = "1000:50"}};
  auto named = Admit(dc, job);
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_EQ(named->Image, "registry.local:5000/team/app:1");
  EXPECT_EQ(named->Entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(named->PullPolicies, std::vector<std::string>{"never"});
  EXPECT_EQ(named->Platform, (Platform{.OS = "linux", .Architecture = "arm", .Variant = "v7"}));
  EXPECT_EQ(named->User, "1000:50");
}

TEST(AdmissionTest, ParsePlatform) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Platform> want;
    // False marks a text that must fail; want is then not compared.
    bool ok = true;
  };
  // "linux/arm64/" has an empty third part and counts as having no variant, while one part, an
  // empty OS or a fourth part fails. Absent and empty texts succeed with no platform, which is not
  // the same as failing.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {"linux/amd64", Platform{"linux", "amd64", ""}},
           {"linux/arm64/", Platform{"linux", "arm64", ""}},
           {"linux/arm/v7", Platform{"linux", "arm", "v7"}},
           {"linux", std::nullopt, false},
           {"/amd64", std::nullopt, false},
           {"linux/arm/v7/x", std::nullopt, false},
       }) {
    auto got = ParsePlatform(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text.value_or("(absent)");
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << *c.text;
    }
  }
}

TEST(AdmissionTest, ResolveUser) {
  struct Case {
    std::string user;
    std::vector<std::string> allowed;
    std::optional<std::string> asked;
    std::string want;
    bool ok;
  };
  // The row with 10000 shows that an entry is not a prefix match. The last row shows that
  // docker.user passes although allowed_users holds only 1000.
  for (const Case& c : std::vector<Case>{
           {"", {}, std::nullopt, "", true},
           {"runner", {}, "", "runner", true},  // empty asks for nothing: the default
           {"", {}, "anyone", "anyone", true},
           {"runner", {}, "runner", "runner", true},
           {"runner", {}, "root", "root", false},
           {"", {"1000"}, "1000:50", "1000:50", true},
           {"", {"1000"}, "1000", "1000", true},
           {"", {"1000:50"}, "1000", "1000", false},
           {"", {"1000:50"}, "1000:50", "1000:50", true},
           {"", {"1000"}, "10000", "10000", false},
           {"runner", {"1000"}, "runner", "runner", true},
       }) {
    config::Docker dc = section();
    dc.User = c.user;
    dc.AllowedUsers = c.allowed;
    ResolvedUser got = ResolveUser(dc, c.asked, dc.User);
    // The user is compared for refused rows too, since ResolveUser returns the asked name either
    // way.
    EXPECT_EQ(got.User, c.want) << c.asked.value_or("(absent)");
    EXPECT_EQ(got.Allowed, c.ok) << c.asked.value_or("(absent)");
  }
}

}  // namespace
}  // namespace brelmoth::executor::docker
