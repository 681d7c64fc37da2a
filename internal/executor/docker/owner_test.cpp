/*
 * Runs ResolveOwner over one pair of passwd and group texts and compares the ids or the failure,
 * then checks an error message and the case of an image without either text.
 */
#include "internal/executor/docker/owner.h"

#include <gtest/gtest.h>

namespace brelmoth::executor::docker {
namespace {

TEST(OwnerTest, ResolvedAgainstTheImagesFiles) {
  // Besides good entries the text has a comment, a line with a single field and a last line
  // without a newline, which "nobody" needs to be found.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/sh\n# comment\nbuilder:x:1000:1001::/home/builder:/bin/sh\n"
      "broken\nnobody:x:65534:65534:nobody:/:/bin/false";
  const std::string group = "root:x:0:\nstaff:x:50:builder\nbuilders:x:1001:\n";
  struct Case {
    std::string user;
    std::optional<archive::Owner> want;  // nullopt: fails
  };
  // "builder" gets group 1001 from passwd, "1000:builders" gets it from the group text. "broken"
  // has a line but too few fields, so it fails.
  for (const Case& c : std::vector<Case>{
           {"", archive::Owner{0, 0}},
           {"root", archive::Owner{0, 0}},
           {"builder", archive::Owner{1000, 1001}},
           {"1000", archive::Owner{1000, 1001}},
           {"4242", archive::Owner{4242, 0}},
           {"nobody", archive::Owner{65534, 65534}},
           {"builder:staff", archive::Owner{1000, 50}},
           {"4242:77", archive::Owner{4242, 77}},
           {"1000:builders", archive::Owner{1000, 1001}},
           {"ghost", std::nullopt},
           {"builder:ghosts", std::nullopt},
           {"broken", std::nullopt},
       }) {
    auto got = ResolveOwner(c.user, passwd, group);
    // ASSERT ends the test on a mismatch, so c.want has a value whenever got does below.
    ASSERT_EQ(got.has_value(), c.want.has_value())
        << c.user << ": " << (got ? "resolved" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.user;
    }
  }
  EXPECT_EQ(ResolveOwner("ghost", passwd, group).error().Message(),
            "unable to find user ghost: no matching entries in passwd file");
  // An image without the files still runs numeric users.
  EXPECT_EQ(ResolveOwner("1000:1000", "", "").value(), (archive::Owner{1000, 1000}));
}

}  // namespace
}  // namespace brelmoth::executor::docker
