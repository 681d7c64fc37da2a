/*
 * Checks the flag parser through its public methods: accepted syntax, the exact text of each
 * failure, and the flag list with its defaults. Tables of argument lists run against a fresh Flags
 * fixture per row, because parsed values stay in the FlagSet.
 */
#include "cmd/brelmoth-code-runner/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace brelmoth::cli {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The member order matters: set keeps a reference to err, and the four values are references into
// set, so each must be built after what it refers to.
struct Flags {
  std::ostringstream err;
  FlagSet set{"demo", err};
  std::string& name = set.String("name", "", "runner name");
  bool& all = set.Bool("all", false, "every runner");
  int64_t& count = set.Int("max-jobs", 0, "jobs to take");
  std::chrono::nanoseconds& wait = set.Duration("wait-timeout", seconds(30), "idle time");
};

TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    bool all;
    int64_t count;
    std::chrono::nanoseconds wait;
    std::vector<std::string> rest;
  };
  // The rows cover both dash forms, values after "=" and as the next argument, negative numbers,
  // and the ways parsing stops: a plain word, "--" (dropped) and "-" (kept).
  const Case cases[] = {
      {{}, "", false, 0, seconds(30), {}},
      {{"-name", "a", "--all", "-max-jobs=3"}, "a", true, 3, seconds(30), {}},
      {{"--name=b=c", "-all=false", "--max-jobs", "-2"}, "b=c", false, -2, seconds(30), {}},
      {{"-wait-timeout", "1h30m", "rest", "-all"}, "", false, 0, seconds(5400), {"rest", "-all"}},
      {{"-all=T", "--", "-name", "x"}, "", true, 0, seconds(30), {"-name", "x"}},
      {{"-", "-all"}, "", false, 0, seconds(30), {"-", "-all"}},
      {{"--name", ""}, "", false, 0, seconds(30), {}},
  };
  for (const auto& c : cases) {
    Flags f;
    EXPECT_FALSE(f.set.Parse(c.args)) << f.err.str();
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.all, c.all);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.wait, c.wait);
    EXPECT_EQ(f.set.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(f.err.str(), "");
  }
  Flags f;
  ASSERT_FALSE(f.set.Parse({"-all"}));
  EXPECT_TRUE(f.set.IsSet("all"));
  EXPECT_FALSE(f.set.IsSet("name"));
}

TEST(FlagSetTest, FailuresPrintTheErrorAndTheFlagList) {
  // The list is sorted by name, not by order of definition, and shows a default only for
  // wait-timeout, the one flag here whose default is not zero.
  const std::string usage =
      "Usage of demo:\n"
      "  -all\n    \tevery runner\n"
      "  -max-jobs int\n    \tjobs to take\n"
      "  -name string\n    \trunner name\n"
      "  -wait-timeout duration\n    \tidle time (default 30s)\n";
  // Messages name the flag with one dash even when two were typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--name"}, "flag needs an argument: -name\n"},
      {{"-max-jobs", "x"}, "invalid value \"x\" for flag -max-jobs: parse error\n"},
      {{"-max-jobs", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-jobs: value out of range\n"},
      {{"-max-jobs=1.5"}, "invalid value \"1.5\" for flag -max-jobs: parse error\n"},
      {{"-wait-timeout", "5"}, "invalid value \"5\" for flag -wait-timeout: parse error\n"},
      {{"-all=maybe"}, "invalid boolean value \"maybe\" for -all: parse error\n"},
      {{"---all"}, "bad flag syntax: ---all\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& [args, message] : cases) {
    Flags f;
    rt::Error err = f.set.Parse(args);
    ASSERT_TRUE(err) << args[0];
    EXPECT_EQ(f.err.str(), message + usage) << args[0];
    // An empty message marks the help rows, so this also checks that no other failure is taken for
    // help.
    EXPECT_EQ(rt::Is(err, ErrHelp), message.empty());
  }
}

TEST(FlagSetTest, DefaultsShownUnlessZero) {
  std::ostringstream err;
  FlagSet set("x", err);
  // String defaults are quoted, the others are not; only the one-letter boolean keeps its
  // description on its own line.
  set.String("config", "/etc/c.toml", "configuration file");
  set.Int("n", 4, "count");
  set.Bool("v", true, "verbose");
  set.PrintUsage();
  EXPECT_EQ(err.str(),
            "Usage of x:\n"
            "  -config string\n    \tconfiguration file (default \"/etc/c.toml\")\n"
            "  -n int\n    \tcount (default 4)\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace brelmoth::cli
