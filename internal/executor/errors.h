// Errors that carry information out of an executor.
//
// An executor::Error names the failure reason of the job (runner_configuration_error,
// image_pull_failure, ...); a NotStartedError marks a step of which nothing ran, so the job
// runner may try it again. Both keep the cause's text unchanged and keep the cause in the chain,
// so callers still test the cause by identity (rt::Is) and find the record with rt::As.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::executor {

// Detail record of an error with a failure reason.
struct Error {
  std::string Reason;  // a failure reason, e.g. "runner_configuration_error"
  rt::Error Err;       // the cause; never "no error"
};

// Detail record of a step that never started.
struct NotStartedError {
  rt::Error Err;  // the cause
};

// "file is too large": what every ReadFile returns, this very value, when the file holds more
// bytes than the limit.
extern const rt::Error ErrFileTooLarge;

// An Error with `reason` around `err`; "no error" when err is "no error".
rt::Error WithReason(std::string_view reason, rt::Error err);

// A NotStartedError around `err`; "no error" when err is "no error".
rt::Error NotStarted(rt::Error err);

// Whether err's chain holds a NotStartedError.
bool IsNotStarted(const rt::Error& err);

// The Reason of the first Error in err's chain; empty when there is none.
std::string ReasonOf(const rt::Error& err);

}  // namespace brelmoth::executor
