/*
 * Checks the normalised form of accepted names, the reason given for refused ones, and the line
 * between IDs and names. The tables run through ParseReference, and String() of the result shows
 * the domain and namespace it filled in.
 */
#include "internal/engine/reference.h"

#include <gtest/gtest.h>

namespace brelmoth::engine {
namespace {

// Serves both as the hex part of a digest and as a bare ID, so its length must stay 64.
const std::string kHex = std::string(64, 'a');

TEST(ParseReference, Normalises) {
  struct Case {
    std::string in;
    std::string want;  // String() of the result
    std::string domain;
  } cases[] = {
      {"alpine", "docker.io/library/alpine", "docker.io"},
      {"alpine:3.24", "docker.io/library/alpine:3.24", "docker.io"},
      {"group/image", "docker.io/group/image", "docker.io"},
      {"index.docker.io/alpine", "docker.io/library/alpine", "docker.io"},
      {"registry-1.docker.io/a/b:c", "docker.io/a/b:c", "docker.io"},
      {"registry.hub.docker.com/busybox", "docker.io/library/busybox", "docker.io"},
      {"docker.io/busybox@sha256:" + kHex, "docker.io/library/busybox@sha256:" + kHex, "docker.io"},
      {"127.0.0.1:5000/test/job:1", "127.0.0.1:5000/test/job:1", "127.0.0.1:5000"},
      {"localhost/x", "localhost/x", "localhost"},
      {"Registry.Example.com/a/b/c:v1.0-rc_1", "Registry.Example.com/a/b/c:v1.0-rc_1",
       "Registry.Example.com"},
      {"[::1]:5000/img", "[::1]:5000/img", "[::1]:5000"},
      {"a__b.c-d---e:t@sha256:" + kHex, "docker.io/library/a__b.c-d---e:t@sha256:" + kHex,
       "docker.io"},
  };
  for (const Case& c : cases) {
    auto ref = ParseReference(c.in);
    ASSERT_TRUE(ref) << c.in << ": " << ref.error().Message();
    EXPECT_EQ(ref->String(), c.want) << c.in;
    EXPECT_EQ(ref->Domain, c.domain) << c.in;
  }
  EXPECT_EQ(WithDefaultTag(*ParseReference("alpine")).String(), "docker.io/library/alpine:latest");
  // A digest already fixes the image, so no default tag is added.
  EXPECT_EQ(WithDefaultTag(*ParseReference("a@sha256:" + kHex)).Tag, "");
}

// Two entries sit at limits: a tag has at most 128 characters, so 129 fail, and 250 letters after
// "x/" pass 255 only once "docker.io/" is added. "Alpine" has no slash, so its capital counts
// against the repository name instead of marking a domain.
TEST(ParseReference, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    std::string in;
    std::string why;
  } cases[] = {
      {"Alpine", "repository name must be lowercase"},
      {"docker.io/Group/x", "repository name must be lowercase"},
      {"a/../b", "invalid reference format"},
      {"a\\b", "invalid reference format"},  // no "\" is ever read as "/"
      {"a b", "invalid reference format"},
      {"a?x=1", "invalid reference format"},
      {"a%2fb", "invalid reference format"},
      {"a:", "invalid reference format"},
      {"a:-x", "invalid reference format"},
      {"a@sha256:abc", "invalid reference format"},
      {"-a", "invalid reference format"},
      {"a//b", "invalid reference format"},
      {"a:" + std::string(129, 't'), "invalid reference format"},
      {kHex, "a 64-character hexadecimal string is an ID, not a name"},
      {"x/" + std::string(250, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const Case& c : cases) {
    auto ref = ParseReference(c.in);
    ASSERT_FALSE(ref) << c.in;
    // Compares the end only, because the message starts with the quoted input.
    EXPECT_TRUE(ref.error().Message().ends_with(": " + c.why)) << ref.error().Message();
  }
  EXPECT_FALSE(ParseReference(""));
}

TEST(IsImageID, TellsIDsFromNames) {
  EXPECT_TRUE(IsImageID(kHex));
  EXPECT_TRUE(IsImageID("sha256:" + kHex));
  // The prefix alone is not enough; 64 hex digits must follow it.
  EXPECT_FALSE(IsImageID("sha256:abc"));
  EXPECT_FALSE(IsImageID("alpine"));
}

}  // namespace
}  // namespace brelmoth::engine
