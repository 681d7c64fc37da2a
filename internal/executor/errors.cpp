/*
 * Wraps a cause twice over, inside a typed detail record and as the next link of the chain, under
 * the cause's own message; the queries then search the chain for the record's type.
 */
#include "internal/executor/errors.h"

#include <string>
#include <string_view>
#include <utility>

namespace brelmoth::executor {

const rt::Error ErrFileTooLarge("file is too large");

rt::Error WithReason(std::string_view reason, rt::Error err) {
  // Success passes through unwrapped, or it would turn into a failure.
  if (!err) return err;
  std::string text = err.Message();
  return rt::Error::WithDetail(std::move(text), Error{std::string(reason), err}, err);
}

rt::Error NotStarted(rt::Error err) {
  if (!err) return err;
  std::string text = err.Message();
  return rt::Error::WithDetail(std::move(text), NotStartedError{err}, err);
}

bool IsNotStarted(const rt::Error& err) { return rt::As<NotStartedError>(err) != nullptr; }

std::string ReasonOf(const rt::Error& err) {
  const Error* found = rt::As<Error>(err);
  return found ? found->Reason : std::string();
}

}  // namespace brelmoth::executor
