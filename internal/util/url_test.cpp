#include "internal/util/url.h"

#include <gtest/gtest.h>

namespace brelmoth::util {
namespace {

TEST(ParseUrl, Components) {
  auto url = ParseUrl("HTTPS://user:pa%20ss@Example.COM:8443/a/b%2Fc?x=1&y=%20#frag");
  ASSERT_TRUE(url.has_value()) << url.error().Message();
  EXPECT_EQ(url->scheme, "HTTPS");
  EXPECT_TRUE(url->has_user);
  EXPECT_EQ(url->user, "user:pa%20ss");
  EXPECT_EQ(url->host, "Example.COM");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/b%2Fc");
  EXPECT_TRUE(url->has_query);
  EXPECT_EQ(url->raw_query, "x=1&y=%20");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->String(), "HTTPS://user:pa%20ss@Example.COM:8443/a/b%2Fc?x=1&y=%20#frag");
}

TEST(ParseUrl, Forms) {
  struct Case {
    std::string_view text;
    std::string_view scheme, host, port, path, query;
    bool has_authority;
  };
  const Case cases[] = {
      {"http://[::1]:8080/x", "http", "::1", "8080", "/x", "", true},
      {"http://[::1]", "http", "::1", "", "", "", true},
      {"http://127.0.0.2", "http", "127.0.0.2", "", "", "", true},
      {"https://h/ci///", "https", "h", "", "/ci///", "", true},
      {"/cache/key?sig=1", "", "", "", "/cache/key", "sig=1", false},
      {"cache/key", "", "", "", "cache/key", "", false},
      {"//other/x", "", "other", "", "/x", "", true},
      {"file:///etc/passwd", "file", "", "", "/etc/passwd", "", true},
      {"http://h:/p", "http", "h", "", "/p", "", true},
      {"//:/", "", "", "", "/", "", true},
      {"http://[::1]:/", "http", "::1", "", "/", "", true},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->raw_query, c.query) << c.text;
    EXPECT_EQ(url->has_authority, c.has_authority) << c.text;
    // String gives back what was parsed, and that parses to the same URL again.
    EXPECT_EQ(url->String(), c.text);
    auto again = ParseUrl(url->String());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->HostPort(), url->HostPort()) << c.text;
  }
}

TEST(ParseUrl, OpaqueForm) {
  auto url = ParseUrl("mailto:someone@example.com");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "mailto");
  EXPECT_EQ(url->opaque, "someone@example.com");
  EXPECT_EQ(url->host, "");
}

TEST(ParseUrl, ErrorsNeverEchoTheUrl) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"http://secret@h:x1/", "invalid port \":x1\" after host"},
      {"http://h/a%zzsecret", "invalid URL escape \"%zz\""},
      {"http://h/a%4", "invalid URL escape \"%4\""},
      {"://secret", "missing protocol scheme"},
      {"http://h/\nsecret", "invalid control character in URL"},
      {"a:b/c", ""},  // a scheme "a" with opaque "b/c" is valid
      {"1a:b/c", "first path segment in URL cannot contain colon"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://[zz]/x", "invalid IPv6 host"},
      {"http://h o/", "invalid character \" \" in host name"},
      // A colon belongs only inside brackets or before the port.
      {"//h::", "invalid character \":\" in host name"},
      {"http://a:b:80/", "invalid character \":\" in host name"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(url.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(url.has_value()) << c.text;
    EXPECT_EQ(url.error().Message(), c.error) << c.text;
  }
}

TEST(ResolveReference, Rfc3986Examples) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  // RFC 3986 section 5.4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref_text, want] : cases) {
    auto ref = ParseUrl(ref_text);
    ASSERT_TRUE(ref.has_value()) << ref_text;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), want) << ref_text;
  }
}

TEST(ResolveReference, AuthorityWithEmptyPath) {
  auto base = ParseUrl("https://h:8443");
  auto ref = ParseUrl("x?y=1");
  ASSERT_TRUE(base && ref);
  EXPECT_EQ(ResolveReference(*base, *ref).String(), "https://h:8443/x?y=1");
}

TEST(Escape, QueryAndPathForms) {
  struct Case {
    std::string_view in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/?#%,;", "%2F%3F%23%25%2C%3B", "%2F%3F%23%25%2C%3B"},
      {"p\xc3\xa4ss\n", "p%C3%A4ss%0A", "p%C3%A4ss%0A"},
      {std::string_view("\0\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("%G1").error().Message(), "invalid URL escape \"%G1\"");
}

TEST(EncodeQuery, SortedFormEncoding) {
  EXPECT_EQ(EncodeQuery({{"filename", "a b&c.zip"},
                         {"artifact_type", "archive"},
                         {"expire_in", "1 day"},
                         {"artifact_format", "zip"}}),
            "artifact_format=zip&artifact_type=archive&expire_in=1+day&filename=a+b%26c.zip");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace brelmoth::util
