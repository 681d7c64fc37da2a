/*
 * Checks the alias rules in two tests: a table that runs whole service entries through
 * ServiceAliases, and direct calls of ValidServiceAlias at its limits. The table compares complete
 * lists, so order, dropped repeats and silently dropped invalid names are checked along with the
 * names themselves.
 */
#include "internal/executor/service_aliases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brelmoth::executor {
namespace {

struct AliasCase {
  std::string name;
  std::optional<std::string> alias;
  std::vector<std::string> want;
};

TEST(ServiceAliasesTest, Cases) {
  // One name at the length limit and one a byte above it; the case that lists both expects only
  // the first to stay.
  const std::string a253(253, 'a');
  const std::string a254(254, 'a');
  // In "localhost:5000/team/db:1" the last colon follows the last slash, so ":1" goes as the tag.
  // The port's colon stays and makes both derived names invalid, which leaves the written "db". A
  // name without a slash gives the same text for "__" and "-", so it appears once.
  const std::vector<AliasCase> cases = {
      {"team/db:1.2", "db, cache", {"db", "cache", "team__db", "team-db"}},
      {"postgres", std::nullopt, {"postgres"}},
      {"postgres:15", "", {"postgres"}},
      {"redis", "db,,db\tdb  cache", {"db", "cache", "redis"}},
      {"redis", "-bad,a:b,ok", {"ok", "redis"}},
      {"redis", "redis", {"redis"}},
      {"team/db:1.2@sha256:0123abcd", std::nullopt, {"team__db", "team-db"}},
      {"team/db@sha256:0123abcd", std::nullopt, {"team__db", "team-db"}},
      {"docker.io/library/postgres:15", std::nullopt, {"postgres"}},
      {"docker.io/team/db", std::nullopt, {"team__db", "team-db"}},
      // Only the canonical host is taken off; the legacy ones stay in the derived names.
      {"index.docker.io/library/postgres",
       std::nullopt,
       {"index.docker.io__library__postgres", "index.docker.io-library-postgres"}},
      {"registry-1.docker.io/team/db:1",
       "db",
       {"db", "registry-1.docker.io__team__db", "registry-1.docker.io-team-db"}},
      {"registry.hub.docker.com/library/postgres@sha256:0123abcd",
       std::nullopt,
       {"registry.hub.docker.com__library__postgres", "registry.hub.docker.com-library-postgres"}},
      {"docker.io/postgres", std::nullopt, {"postgres"}},
      {"docker.io:443/library/postgres", std::nullopt, {}},
      {"library/team/db", std::nullopt, {"team__db", "team-db"}},
      {"library/postgres", std::nullopt, {"postgres"}},
      {"docker.io", std::nullopt, {"docker.io"}},
      {"quay.io/team/db:1", std::nullopt, {"quay.io__team__db", "quay.io-team-db"}},
      {"localhost:5000/team/db:1", "db", {"db"}},
      {"localhost:5000/db", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"redis", a253 + "," + a254, {a253, "redis"}},
      {"  redis  ", std::nullopt, {"redis"}},
  };
  for (const AliasCase& c : cases) {
    api::Image image;
    image.Name = c.name;
    image.Alias = c.alias;
    // The message names the input, since all cases share this one line.
    EXPECT_EQ(ServiceAliases(image), c.want) << c.name << " / " << c.alias.value_or("<none>");
  }
}

TEST(ValidServiceAliasTest, Bounds) {
  EXPECT_TRUE(ValidServiceAlias("a"));
  EXPECT_TRUE(ValidServiceAlias("0a_b.c-d"));
  EXPECT_TRUE(ValidServiceAlias(std::string(253, 'x')));
  EXPECT_FALSE(ValidServiceAlias(std::string(254, 'x')));
  EXPECT_FALSE(ValidServiceAlias(""));
  EXPECT_FALSE(ValidServiceAlias("_a"));
  EXPECT_FALSE(ValidServiceAlias(".a"));
  EXPECT_FALSE(ValidServiceAlias("a b"));
  EXPECT_FALSE(ValidServiceAlias("a/b"));
  // Not an ASCII letter, so the check of the first byte already refuses it.
  EXPECT_FALSE(ValidServiceAlias("ä"));
}

}  // namespace
}  // namespace brelmoth::executor
