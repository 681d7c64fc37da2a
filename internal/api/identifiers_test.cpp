/*
 * Pins down the edges of the identifier checks, of token shortening and of the server URL helpers.
 * Length cases sit on a limit or one step past it, so a loosened pattern or count shows up. The
 * URL tests run tables of inputs through ValidateServerURL and compare the normalized text or the
 * exact error message, while the last two call IsLoopbackHost and SameOrigin directly.
 */
#include "internal/api/identifiers.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/api/server_url.h"

namespace brelmoth::api {
namespace {

const std::string k43(43, 'a');

TEST(Identifiers, Tokens) {
  EXPECT_TRUE(ValidRunnerToken("bcrt_" + k43));
  // 40 + 3 characters make 43, with a digit and both punctuation characters of the class.
  EXPECT_TRUE(ValidRunnerToken("bcrt_" + std::string(40, 'Z') + "0_-"));
  EXPECT_FALSE(ValidRunnerToken("bcrt_" + k43 + "a"));
  EXPECT_FALSE(ValidRunnerToken("bcrt_" + k43.substr(1)));
  EXPECT_FALSE(ValidRunnerToken("bcjt_" + k43));
  // The length is right here, 42 + 1, so only the dot can cause the refusal.
  EXPECT_FALSE(ValidRunnerToken("bcrt_" + k43.substr(1) + "."));
  // A pattern ending in "$" could accept a trailing newline in some engines; the whole-text match
  // must not.
  EXPECT_FALSE(ValidRunnerToken("bcrt_" + k43 + "\n"));
  EXPECT_TRUE(ValidJobToken("bcjt_" + k43));
  EXPECT_FALSE(ValidJobToken("bcrt_" + k43));
}

TEST(Identifiers, SystemIDs) {
  EXPECT_TRUE(ValidSystemID(std::string(64, 'a')));
  EXPECT_TRUE(ValidSystemID("s_0123.abc-DEF"));
  EXPECT_FALSE(ValidSystemID(std::string(65, 'a')));
  EXPECT_FALSE(ValidSystemID(""));
  EXPECT_FALSE(ValidSystemID("a b"));
}

TEST(Identifiers, OtherForms) {
  EXPECT_TRUE(ValidCommitID(std::string(40, 'f')));
  EXPECT_TRUE(ValidCommitID(std::string(64, '0')));
  // Between the two allowed lengths: 40 and 64 are alternatives, not the ends of a range.
  EXPECT_FALSE(ValidCommitID(std::string(41, 'f')));
  EXPECT_FALSE(ValidCommitID(std::string(40, 'F')));
  EXPECT_TRUE(ValidSha256(std::string(64, 'a')));
  EXPECT_FALSE(ValidSha256(std::string(40, 'a')));
  EXPECT_TRUE(ValidVariableKey("CI_JOB_1"));
  EXPECT_TRUE(ValidVariableKey(std::string(255, 'K')));
  EXPECT_FALSE(ValidVariableKey(std::string(256, 'K')));
  EXPECT_FALSE(ValidVariableKey("A-B"));
  EXPECT_FALSE(ValidVariableKey(""));
}

TEST(Identifiers, Refspecs) {
  EXPECT_TRUE(ValidRefspec("+refs/heads/main:refs/remotes/origin/main"));
  EXPECT_TRUE(ValidRefspec("refs/tags/v1.0@{x}"));
  // Each side fits the pattern, so this refusal comes from the separate search for "..".
  EXPECT_FALSE(ValidRefspec("+refs/heads/a..b:refs/remotes/origin/a"));
  EXPECT_FALSE(ValidRefspec("heads/main"));
  EXPECT_FALSE(ValidRefspec("refs/heads/main:heads/x"));
  EXPECT_FALSE(ValidRefspec("refs/heads/ma in"));
  EXPECT_FALSE(ValidRefspec("--upload-pack=x"));
}

TEST(Identifiers, ProjectPaths) {
  std::string twenty, twenty_one;
  // The slash goes before each segment but the first, giving 20 segments in 39 bytes, far from the
  // length limit.
  for (int i = 0; i < 20; ++i) twenty += (i ? "/" : "") + std::string("a");
  twenty_one = twenty + "/a";
  for (std::string_view ok : {"group/project", "a/b.c/d-e_f", "_x"}) {
    EXPECT_TRUE(ValidProjectPath(ok)) << ok;
  }
  EXPECT_TRUE(ValidProjectPath(twenty));
  EXPECT_FALSE(ValidProjectPath(twenty_one));
  for (std::string_view bad : {"a/../b", "a//b", "/a", "a/", "a/.b", "a/-b", "", "a/b..c"}) {
    EXPECT_FALSE(ValidProjectPath(bad)) << bad;
  }
  // Four segments and three slashes: 3 * 255 + 254 + 3 = 1022, so "/e" reaches 1024 and "/ee"
  // passes it at 1025.
  std::string long_path = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                          std::string(255, 'c') + "/" + std::string(254, 'd');
  ASSERT_EQ(long_path.size(), 1022u);
  EXPECT_TRUE(ValidProjectPath(long_path + "/e"));
  EXPECT_FALSE(ValidProjectPath(long_path + "/ee"));
}

TEST(Identifiers, ShortToken) {
  // The prefix is removed before the cut; cutting first would leave "abc".
  EXPECT_EQ(ShortToken("bcrt_" + std::string("abcdefghijk") + std::string(32, 'x')), "abcdefgh");
  EXPECT_EQ(ShortToken("glpat-123456789"), "glpat-12");
  EXPECT_EQ(ShortToken("abcde"), "abcde");
  EXPECT_EQ(ShortToken("bcrt_ab"), "ab");
}

// Outer spaces and trailing slashes go and the scheme becomes lower case, but the host's case and
// an explicit port stay.
TEST(ServerURL, AcceptedForms) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"https://ci.example.com", "https://ci.example.com"},
      {"  https://ci.example.com/ci///  ", "https://ci.example.com/ci"},
      {"HTTPS://ci.example.com:8443/", "https://ci.example.com:8443"},
      {"http://localhost", "http://localhost"},
      {"http://LocalHost:8080", "http://LocalHost:8080"},
      {"http://[::1]", "http://[::1]"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://127.0.0.2", "http://127.0.0.2"},
      {"http://127.0.0.2:80", "http://127.0.0.2:80"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
  };
  for (const Case& c : cases) {
    auto url = ValidateServerURL(c.in);
    // The message is streamed only on failure, so error() is not called on a result that holds a
    // value.
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().Message();
    EXPECT_EQ(url->String(), c.want);
  }
}

TEST(ServerURL, RefusedForms) {
  struct Case {
    std::string_view in, error;
  };
  // Two hosts merely begin with a loopback name. The URL with both credentials and a query fixes
  // which error is reported first.
  const Case cases[] = {
      {"http://10.0.0.1", "plain http is only allowed for loopback hosts; use https"},
      {"http://localhost.example.com", "plain http is only allowed for loopback hosts; use https"},
      {"http://127.0.0.1.nip.io", "plain http is only allowed for loopback hosts; use https"},
      {"ftp://ci.example.com", "unsupported server URL scheme \"ftp\""},
      {"https://u:p@ci.example.com?x=1", "server URL must not contain credentials"},
      {"https://ci.example.com?x=1", "server URL must not contain a query or fragment"},
      {"https://ci.example.com#top", "server URL must not contain a query or fragment"},
      {"ci.example.com", "server URL must be absolute (https://host)"},
      {"https:///path", "server URL must be absolute (https://host)"},
      {"https://ci.example.com:x", "invalid server URL: invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    auto url = ValidateServerURL(c.in);
    ASSERT_FALSE(url.has_value()) << c.in;
    EXPECT_EQ(url.error().Message(), c.error) << c.in;
  }
}

TEST(ServerURL, LoopbackHosts) {
  for (std::string_view yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1",
                               "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  // The host is expected without brackets or zone, and shortened or zero-led IPv4 forms do not
  // count as 127.0.0.1.
  for (std::string_view no : {"", "10.0.0.1", "128.0.0.1", "localhost.", "[::1]", "::2", "127.1",
                              "0127.0.0.1", "::ffff:10.0.0.1", "::1%lo"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

TEST(ServerURL, SameOrigin) {
  auto base = util::ParseUrl("https://ci.example.com").value();
  // The host's case, the path and a default port written out make no difference.
  EXPECT_TRUE(SameOrigin(base, util::ParseUrl("HTTPS://CI.EXAMPLE.COM:443/x").value()));
  EXPECT_FALSE(SameOrigin(base, util::ParseUrl("https://ci.example.com:8443/x").value()));
  // Both ports are 443, so the scheme alone must tell these apart.
  EXPECT_FALSE(SameOrigin(base, util::ParseUrl("http://ci.example.com:443/x").value()));
  EXPECT_FALSE(SameOrigin(base, util::ParseUrl("https://other.example.com/x").value()));
  auto plain = util::ParseUrl("http://[::1]").value();
  EXPECT_TRUE(SameOrigin(plain, util::ParseUrl("http://[::1]:80/x").value()));
}

}  // namespace
}  // namespace brelmoth::api
