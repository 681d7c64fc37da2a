/*
 * Checks that wrapped executor errors keep the cause's message and identity, that their records
 * are still found through further wrapping, and that success stays success.
 */
#include "internal/executor/errors.h"

#include <gtest/gtest.h>

namespace brelmoth::executor {
namespace {

TEST(WithReasonTest, NoErrorStaysNoError) {
  EXPECT_FALSE(WithReason("runner_system_failure", rt::Error()));
  EXPECT_FALSE(NotStarted(rt::Error()));
}

TEST(WithReasonTest, KeepsTheCauseTextAndIdentity) {
  const rt::Error cause("pull access denied");
  rt::Error err = WithReason("image_pull_failure", cause);
  EXPECT_EQ(err.Message(), "pull access denied");
  EXPECT_EQ(err.Cause().Message(), cause.Message());
  // Equal text would also hold for an error rebuilt from the message; this asks for the very same
  // one.
  EXPECT_TRUE(err.Cause().SameAs(cause));
  EXPECT_TRUE(rt::Is(err, cause));
  ASSERT_NE(rt::As<Error>(err), nullptr);
  EXPECT_TRUE(rt::As<Error>(err)->Err.SameAs(cause));
  EXPECT_EQ(ReasonOf(err), "image_pull_failure");
}

TEST(ReasonOfTest, FirstReasonAlongTheChain) {
  EXPECT_EQ(ReasonOf(rt::Error()), "");
  EXPECT_EQ(ReasonOf(rt::Error("plain")), "");
  rt::Error inner = WithReason("runner_configuration_error", rt::Error("bad"));
  rt::Error wrapped = rt::Wrap(inner, "prepare");
  EXPECT_EQ(wrapped.Message(), "prepare: bad");
  // The "prepare" layer carries no reason, so the search goes on to the inner record.
  EXPECT_EQ(ReasonOf(wrapped), "runner_configuration_error");
  // Two reasons are now in the chain; the outer one is met first and hides
  // runner_configuration_error.
  EXPECT_EQ(ReasonOf(WithReason("image_pull_failure", wrapped)), "image_pull_failure");
}

TEST(NotStartedTest, FoundThroughWrapping) {
  const rt::Error cause("fork failed");
  rt::Error err = NotStarted(cause);
  EXPECT_EQ(err.Message(), "fork failed");
  EXPECT_TRUE(rt::Is(err, cause));
  EXPECT_TRUE(IsNotStarted(err));
  EXPECT_TRUE(IsNotStarted(rt::Wrap(err, "run step")));
  EXPECT_FALSE(IsNotStarted(cause));
  EXPECT_FALSE(IsNotStarted(rt::Error()));
  // A failure reason alone does not mark a step as never started.
  EXPECT_FALSE(IsNotStarted(WithReason("runner_system_failure", cause)));
}

TEST(ErrFileTooLargeTest, TextAndIdentity) {
  EXPECT_EQ(ErrFileTooLarge.Message(), "file is too large");
  EXPECT_TRUE(rt::Is(rt::Wrap(ErrFileTooLarge, "read"), ErrFileTooLarge));
  // Identity decides, not text: a new error with the same message does not match.
  EXPECT_FALSE(rt::Is(rt::Error("file is too large"), ErrFileTooLarge));
}

}  // namespace
}  // namespace brelmoth::executor
