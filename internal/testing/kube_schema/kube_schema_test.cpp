/*
 * Checks the three outcomes a caller relies on: silence for a valid object, a report that names
 * the invalid one, and an error for a kind without a schema.
 */
#include "internal/testing/kube_schema/kube_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelmoth::testing {
namespace {

TEST(KubeSchemaTest, ValidObjectsPassAndInvalidOnesAreNamed) {
  const std::string pod =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"ok"},)"
      R"("spec":{"containers":[{"name":"build","image":"alpine"}]}})";
  EXPECT_EQ(KubeSchemaErrors({pod}), "");
  const std::string bad =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"bad"},)"
      R"("spec":{"containers":[{"name":"build","imagePullPolicy":"Sometimes"}]}})";
  // The valid pod goes first to show that it does not hide the fault in the second.
  EXPECT_THAT(KubeSchemaErrors({pod, bad}), ::testing::HasSubstr("Pod bad:"));
  EXPECT_THAT(KubeSchemaErrors({R"({"apiVersion":"v9","kind":"Thing"})"}),
              ::testing::HasSubstr("unknown kind"));
}

}  // namespace
}  // namespace brelmoth::testing
