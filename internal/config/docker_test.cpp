/*
 * Tests the volume text format, the size and CPU parsers, and the whole Docker section check. Most
 * tests run a table of inputs through one function and print the failing input. The section tests
 * start from a fresh record with a valid image, so that only the setting under test can add a
 * problem; one test breaks many settings at once to fix the order and wording of the messages.
 */
#include "internal/config/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/sections.h"
#include "internal/config/units.h"

namespace brelmoth::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Covers each host form with and without a mode, then the refusals. Error texts are compared in
// full, so changing the wording in ParseVolume means changing this table too.
TEST(ParseVolumeTest, Forms) {
  struct Case {
    const char* spec;
    // Left as an empty Volume in the error rows, where it is not compared.
    Volume want;
    const char* error;  // nullptr: parses
  };
  const char* unix_form = "use /host/path:/container/path[:ro]";
  const char* windows_form = "use C:\\host\\path:/container/path[:ro]";
  // The refusals show which check answers first. "C:\data" fails for lack of a container path, but
  // "C:\a:b" has one that is not absolute and gets the Unix form. In the row with two pipe paths,
  // the second is a container path that begins with a backslash, so it is refused the same way.
  const Case cases[] = {
      {"/cache", {"", "/cache", ""}, nullptr},
      {"/srv/data:/data:ro", {"/srv/data", "/data", "ro"}, nullptr},
      {"C:\\data:/data", {"C:\\data", "/data", ""}, nullptr},
      {"c:/data:/data:rw", {"c:/data", "/data", "rw"}, nullptr},
      {"\\\\server\\share:/data:rw", {"\\\\server\\share", "/data", "rw"}, nullptr},
      {"\\\\.\\pipe\\other:/pipe", {"\\\\.\\pipe\\other", "/pipe", ""}, nullptr},
      {"/a:/b:Z", {"/a", "/b", "Z"}, nullptr},
      {"/a:/b:z", {"/a", "/b", "z"}, nullptr},
      {"data:/data", {}, unix_form},
      {":/data", {}, unix_form},
      {"C:\\data", {}, windows_form},
      {"\\\\server\\share", {}, windows_form},
      {"/a:/b:ro:x", {}, "invalid"},
      {"C:\\a:/b:ro:x", {}, "invalid"},
      {"/a:b", {}, unix_form},
      {"C:\\a:b", {}, unix_form},
      {"\\\\.\\pipe\\a:\\\\.\\pipe\\b", {}, unix_form},
      {"b", {}, "container paths must be absolute"},
      {"", {}, "container paths must be absolute"},
      {"/a:/b:rx", {}, "mode must be ro or rw"},
  };
  for (const auto& c : cases) {
    auto v = ParseVolume(c.spec);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT, because the next line reads the value and a failed result has
      // none to read.
      ASSERT_TRUE(v) << c.spec << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.spec;
    } else {
      ASSERT_FALSE(v) << c.spec;
      EXPECT_EQ(v.error().Message(), c.error) << c.spec;
    }
  }
  EXPECT_TRUE(ParseVolume("/a:/b:ro")->ReadOnly());
  EXPECT_FALSE(ParseVolume("/a:/b:rw")->ReadOnly());
}

// Pairs a volume text with whether its host side reaches the engine. The rows cover a trailing
// slash, upper case and backslashes, which are evened out before the comparison. The last row
// names the socket only as a container path, so HostPath is empty and nothing is exposed.
TEST(ParseVolumeTest, EngineExposure) {
  const std::pair<const char*, bool> cases[] = {
      {"/var/run/docker.sock:/var/run/docker.sock", true},
      {"/var/run:/host-run", true},
      {"/run/:/x", true},
      {"/home/u/.docker/DOCKER.SOCK:/s", true},
      {"\\\\.\\pipe\\other:/pipe", true},
      {"\\\\.\\pipe\\docker_engine:/pipe", true},
      {"/srv:/srv", false},
      {"/var/run/other:/x", false},
      {"/var/run/docker.sock", false},  // a container path only
  };
  for (const auto& [spec, exposes] : cases) {
    // Dereferences the result without a check, so each text in this table has to be a valid
    // volume.
    EXPECT_EQ(exposesDockerEngine(*ParseVolume(spec)), exposes) << spec;
  }
}

TEST(UnitsTest, Sizes) {
  // The largest accepted row is 8191 times 2 to the 50th; 8192 times that is 2 to the 63rd, one
  // more than int64_t can hold. Exponents, hexadecimal, "nan" and "inf" are refused although
  // common number parsers take them.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"512m", 536870912},
      {"1.5 GB", 1610612736},
      {"2g", 2147483648},
      {"2GiB", 2147483648},
      {"7", 7},
      {"100b", 100},
      {"100 B", 100},
      {"0.5k", 512},
      {"1.0009765625k", 1025},
      {"1.9b", 1},
      {"8191p", int64_t{8191} << 50},
      {"8192p", std::nullopt},  // beyond 64 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"-1g", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1  g", std::nullopt},
      {"1 ", std::nullopt},
      {"1gb ", std::nullopt},
      {"1x", std::nullopt},
      {"1kbb", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSize(text), want) << text;
}

// Results are exact billionths: "0.57" must give 570000000, not a neighbour caused by binary
// rounding. Digits past the ninth decimal are cut off, so "0.0000000019" gives 1. Any sign is
// refused, even a plus.
TEST(UnitsTest, NanoCPUs) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0.57", 570000000},     {"0.5", 500000000},    {"1024", 1024000000000},
      {"2", 2000000000},       {".25", 250000000},    {"0.0000000019", 1},
      {"nan", std::nullopt},   {"inf", std::nullopt}, {"1e2", std::nullopt},
      {"0x1p1", std::nullopt}, {"-1", std::nullopt},  {"+1", std::nullopt},
      {"two", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseNanoCPUs(text), want) << text;
}

// An image alone is enough for a valid section. Unset sizes and CPU counts stay 0, and the empty
// certificate path stays empty instead of turning into the configuration folder.
TEST(DockerCheckTest, OnlyImageGetsDefaults) {
  Docker d;
  d.Image = "alpine";
  EXPECT_THAT(validateDocker(d, "/etc/runner"), IsEmpty());
  EXPECT_EQ(d.HelperImage, "alpine:3.24");
  EXPECT_THAT(d.PullPolicy, ElementsAre("always"));
  EXPECT_EQ(d.ServicesLimitValue(), -1);
  EXPECT_EQ(d.WaitForServicesSeconds(), 30);
  EXPECT_EQ(d.MemoryBytes, 0);
  EXPECT_EQ(d.NanoCPUs, 0);
  EXPECT_EQ(d.TLSCertPath, "");
}

// A relative path is joined to the folder passed in, while an absolute one is kept as given.
TEST(DockerCheckTest, CertificateFolderResolvesAgainstTheConfigurationFolder) {
  for (const auto& [given, want] :
       {std::pair{"certs", "/etc/runner/certs"}, std::pair{"/abs/certs", "/abs/certs"}}) {
    Docker d;
    d.Image = "alpine";
    d.TLSCertPath = given;
    EXPECT_THAT(validateDocker(d, "/etc/runner"), IsEmpty());
    EXPECT_EQ(d.TLSCertPath, want);
  }
}

// Uses the edge values that are still valid: swap "-1", the CPU maximum of 1024, a service limit
// of 0 and a negative wait. The limit of 0 must come back as 0 and not as the -1 of an absent key,
// and the wait of -5 must come back as 0.
TEST(DockerCheckTest, ParsedFields) {
  Docker d;
  d.Image = "alpine";
  d.Memory = "1g";
  d.MemorySwap = "-1";
  d.MemoryReservation = "512m";
  d.ServiceMemory = "1.5 GB";
  d.CPUs = "1024";
  d.ServiceCPUs = "0.57";
  d.ServicesLimit = 0;
  d.WaitForServicesTimeout = -5;
  EXPECT_THAT(validateDocker(d, "/etc/runner"), IsEmpty());
  EXPECT_EQ(d.MemoryBytes, 1073741824);
  EXPECT_EQ(d.MemorySwapBytes, -1);
  EXPECT_EQ(d.MemoryReservationBytes, 536870912);
  EXPECT_EQ(d.ServiceMemoryBytes, 1610612736);
  EXPECT_EQ(d.NanoCPUs, 1024000000000);
  EXPECT_EQ(d.ServiceNanoCPUs, 570000000);
  EXPECT_EQ(d.ServicesLimitValue(), 0);
  EXPECT_EQ(d.WaitForServicesSeconds(), 0);
}

// ElementsAre compares order as well as content, so moving a check in validateDocker or a row in
// its tables breaks this test. Valid entries such as "/ok:/ok" and "1000" stand beside the bad
// ones to show that they add no message. Swap is set with a bad but present memory text, so the
// message that swap needs memory does not appear.
TEST(DockerCheckTest, EveryProblemInOrder) {
  Docker d;
  d.Image = "  ";
  d.PullPolicy = {"sometimes"};
  d.AllowedPullPolicies = {"always", "maybe"};
  d.Host = "ssh://host";
  d.Volumes = {"/ok:/ok", "rel:/x"};
  d.Memory = "0";
  d.MemorySwap = "-1g";
  d.MemoryReservation = "lots";
  d.ServiceMemory = "9999999999999999999999";
  d.CPUs = "1024.5";
  d.ServiceCPUs = "0";
  d.PidsLimit = -1;
  d.ShmSize = -1;
  d.ServicesLimit = -2;
  // The length of 3 keeps the NUL inside the name; without it the string would end at "x" and pass
  // the check.
  d.AllowedUsers = {"1000", "", "a b", std::string("x\0y", 3)};
  d.AllowedImages = {"docker.io/*", "{a"};
  d.AllowedServices = {"[z"};
  EXPECT_THAT(
      validateDocker(d, "/etc/runner"),
      ElementsAre(
          "docker.image (the default job image) is required",
          "docker.pull_policy \"sometimes\" must be always, if-not-present or never",
          "docker.allowed_pull_policies \"maybe\" must be always, if-not-present or never",
          "docker.host \"ssh://host\": must be unix:///path, npipe:////./pipe/name (Windows) or "
          "tcp://host:port",
          "docker.volumes \"rel:/x\": use /host/path:/container/path[:ro]",
          "docker.memory \"0\" is not a size (for example 512m or 2g)",
          "docker.memory_swap \"-1g\" is not a size (for example 512m or 2g)",
          "docker.memory_reservation \"lots\" is not a size (for example 512m or 2g)",
          "docker.service_memory \"9999999999999999999999\" is not a size (for example 512m or 2g)",
          "docker.cpus \"1024.5\" must be a positive number of CPUs",
          "docker.service_cpus \"0\" must be a positive number of CPUs",
          "docker.pids_limit, shm_size and network_mtu must not be negative",
          "docker.services_limit must be -1 (unlimited) or more",
          "docker.allowed_users entry \"\" must be a user name or numeric ID",
          "docker.allowed_users entry \"a b\" must be a user name or numeric ID",
          "docker.allowed_users entry \"x\\x00y\" must be a user name or numeric ID",
          "docker.allowed_images or allowed_services pattern \"{a\" is invalid",
          "docker.allowed_images or allowed_services pattern \"[z\" is invalid"));
}

// The swap text itself is valid here, so the missing memory setting is the only problem.
TEST(DockerCheckTest, SwapNeedsMemory) {
  Docker d;
  d.Image = "alpine";
  d.MemorySwap = "-1";
  EXPECT_THAT(validateDocker(d, "/etc/runner"),
              ElementsAre("docker.memory_swap needs docker.memory"));
}

TEST(DockerCheckTest, EngineAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"unix:///var/run/docker.sock", true},
      {"npipe:////./pipe/docker_engine", true},
      {"tcp://10.0.0.1:2376", true},
      {"https://docker.example:2376", true},
      {"http://localhost:2375", true},
      {"ssh://user@host", false},
      {"localhost:2375", false},
      {"/var/run/docker.sock", false},
      {"TCP://host:2375", false},
  };
  for (const auto& [host, ok] : cases) {
    Docker d;
    // Needed in each round, because a missing image would add its own problem and make the
    // accepted addresses look refused.
    d.Image = "alpine";
    d.Host = host;
    EXPECT_EQ(validateDocker(d, "/etc/runner").empty(), ok) << host;
  }
}

}  // namespace
}  // namespace brelmoth::config
