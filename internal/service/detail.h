// Small helpers shared by the managers; not part of the module's contract.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::service::detail {

// `s` without leading and trailing white space.
std::string trimSpace(std::string_view s);

// "<sentinel's text>: <what>", keeping the sentinel testable with rt::Is.
rt::Error withSubject(const rt::Error& sentinel, std::string_view what);

}  // namespace brelmoth::service::detail
