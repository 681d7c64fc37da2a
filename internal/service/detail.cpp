/*
 * Trims white space and wraps sentinel errors with the subject they concern.
 */
#include "internal/service/detail.h"

namespace brelmoth::service::detail {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == s.npos) return "";
  // For " a b " begin is 1 and the last match 3, giving three characters, "a b".
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

rt::Error withSubject(const rt::Error& sentinel, std::string_view what) {
  return rt::Error::WithCause(sentinel.Message() + ": " + std::string(what), sentinel);
}

}  // namespace brelmoth::service::detail
