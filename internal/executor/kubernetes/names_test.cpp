/*
 * Pins down how job, project and service texts become names and labels that Kubernetes accepts,
 * and how a namespace name made for a job is told from a foreign one. The expected literals fix
 * the replacing, trimming and cutting, so a change of those rules shows up here. Names with a
 * random suffix are matched by pattern. One test feeds the output of the name maker straight into
 * the checker, so the two cannot drift apart, and the last one covers the marks of active jobs,
 * which are kept between calls.
 */
#include "internal/executor/kubernetes/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelmoth::executor::kubernetes {
namespace {

using ::testing::MatchesRegex;

// Case, "_", "-" and "." survive inside a value, while other characters turn into "-". The ends
// are trimmed, and "unknown" stands in when nothing is left, as for three spaces.
TEST(LabelValueTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "unknown"},
      {"   ", "unknown"},
      {"abc_DEF-1.2", "abc_DEF-1.2"},
      {"M\xc3\xbcller", "M-ller"},  // one "-" for the two-byte umlaut
      {"a\xff\xfe"
       "b",
       "a--b"},  // one "-" per byte that is not valid text
      {"--.a b_.", "a-b"},
      {"group/project", "group-project"},
  };
  for (const auto& c : cases) EXPECT_EQ(labelValue(c.in), c.want) << c.in;

  // A label value holds at most 63 characters. The cut keeps 62 letters and the ".", which may not
  // end a value, so trimming has to follow the cut and leaves 62.
  const std::string cut = labelValue(std::string(62, 'a') + "._bbbbbbb");
  EXPECT_EQ(cut, std::string(62, 'a'));
  EXPECT_EQ(labelValue(std::string(70, 'x')).size(), 63u);
}

// Stricter than a label value: letters are lowered, "_", "/" and "." become "-", runs of "-"
// shrink to one, and a non-ASCII letter vanishes without a "-". The result may be empty, so
// callers need their own fallback.
TEST(DnsNameTest, Cases) {
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"My_Project/Sub.Name", 60, "my-project-sub-name"},
      {"--a--b--", 60, "a-b"},
      {"!@#$%^", 60, ""},
      {"abc-def", 4, "abc"},  // the cut leaves no trailing "-"
      {"a\xc3\xa9z", 60, "az"},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsName(c.in, c.max), c.want) << c.in;
}

TEST(NamesTest, PodAndNamespaceNames) {
  EXPECT_THAT(PodName("AbC_12xy", 42), MatchesRegex("vorlank-abc-12xy-42-[0-9a-f]{6}"));
  EXPECT_THAT(NamespaceName("vorlank-job-", 42), MatchesRegex("vorlank-job-42-[0-9a-f]{6}"));
  // The short token is cut to 12 and the whole base to 50 before the suffix.
  EXPECT_THAT(PodName("abcdefghijklmnopq", 1), MatchesRegex("vorlank-abcdefghijkl-1-[0-9a-f]{6}"));
  // 50 characters of base, one "-" and six digits of suffix make 57.
  EXPECT_EQ(NamespaceName(std::string(60, 'n'), 7).size(), 57u);
  // The same token and job ID still give two names, since the suffix is drawn anew for each call.
  EXPECT_NE(PodName("t", 1), PodName("t", 1));
}

TEST(NamesTest, IsNamespaceNameAcceptsWhatNamespaceNameGives) {
  const std::vector<std::string> prefixes = {
      "vorlank-job-",
      "Team_CI.",
      "x",
      "",
      "--a--",
      std::string(48, 'p') + "-",  // the job ID's digits are cut at 50
      std::string(60, 'n')};
  for (const std::string& prefix : prefixes) {
    // INT64_MAX brings 19 digits. After the prefix of 49 characters just one of them fits into the
    // base of 50, and after the 60 letters none does, yet the checker must still accept the name.
    for (int64_t id : {int64_t{1}, int64_t{42}, INT64_MAX}) {
      EXPECT_TRUE(IsNamespaceName(prefix, NamespaceName(prefix, id))) << prefix << " " << id;
    }
  }
}

TEST(NamesTest, IsNamespaceNameRefusesOtherNames) {
  const struct {
    std::string prefix, name;
  } cases[] = {
      {"vorlank-job-", "kube-system"},
      {"vorlank-job-", "default"},
      {"vorlank-job-", "vorlank-job-42"},           // no suffix
      {"vorlank-job-", "vorlank-job-42-abcdeg"},    // suffix not hexadecimal
      {"vorlank-job-", "vorlank-job-42-ABCDEF"},    // nor upper case
      {"vorlank-job-", "vorlank-job-42-abcdef0"},   // suffix too long
      {"vorlank-job-", "vorlank-job--abcdef"},      // no job ID
      {"vorlank-job-", "vorlank-job-x42-abcdef"},   // more than the ID after the prefix
      {"vorlank-job-", "vorlank-job-42-1-abcdef"},  // likewise
      {"vorlank-job-", "prod-vorlank-job-42-abcdef"},
      {"vorlank-job", "vorlank-job-42-abcdef"},  // that prefix gives vorlank-job42-...
      {"ci-", "vorlank-job-42-abcdef"},
      {"", "kube-abcdef"},
      {"", "-abcdef"},
      {"", std::string(51, '1') + "-abcdef"},  // longer than any job's name
  };
  for (const auto& c : cases) EXPECT_FALSE(IsNamespaceName(c.prefix, c.name)) << c.name;
}

// The first alias names the container after the index. An alias that cleans to nothing, such as
// "__", leaves the bare index form without a trailing "-", and a long one is cut to 40 characters.
TEST(NamesTest, ServiceContainerName) {
  EXPECT_EQ(serviceContainerName(0, {"postgres", "db"}), "svc-0-postgres");
  EXPECT_EQ(serviceContainerName(3, {}), "svc-3");
  EXPECT_EQ(serviceContainerName(0, {"__"}), "svc-0");
  EXPECT_EQ(serviceContainerName(1, {"team__db"}), "svc-1-team-db");
  EXPECT_EQ(serviceContainerName(2, {std::string(50, 'a')}), "svc-2-" + std::string(40, 'a'));
}

TEST(NamesTest, RandomSuffixLengths) {
  // The odd length 5 matters because a random byte gives two hexadecimal digits. Length 0 must
  // give an empty string, not an error.
  for (size_t n : {0u, 5u, 6u, 16u}) {
    const std::string s = randomSuffix(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(NamesTest, JobLabels) {
  EXPECT_EQ(jobLabels("Tok/en", "s_1", "vorlank-tok-5-abcdef", 5, "77"),
            (Labels{{"brelmoth.com/managed-by", "vorlank-runner"},
                    {"brelmoth.com/runner", "Tok-en"},
                    {"brelmoth.com/job-id", "5"},
                    {"brelmoth.com/system-id", "s_1"},
                    {"brelmoth.com/project-id", "77"},
                    {"brelmoth.com/pod", "vorlank-tok-5-abcdef"}}));
  // An empty system ID, pod name or project ID drops its label altogether instead of giving
  // "unknown".
  EXPECT_EQ(jobLabels("tok", "", "", 5, ""), (Labels{{"brelmoth.com/managed-by", "vorlank-runner"},
                                                     {"brelmoth.com/runner", "tok"},
                                                     {"brelmoth.com/job-id", "5"}}));
}

TEST(ActiveJobsTest, MarkAndDone) {
  markActive("runner-a", 9001);
  // Marking twice and clearing once leaves the job inactive, so marks are not counted.
  markActive("runner-a", 9001);
  EXPECT_TRUE(isActive("runner-a", 9001));
  EXPECT_FALSE(isActive("runner-b", 9001));  // another runner's job of the same ID
  markDone("runner-a", 9001);
  EXPECT_FALSE(isActive("runner-a", 9001));
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
