// Label and field selectors as the Kubernetes API reads them from list queries.
//
// A label selector is a comma-separated list of requirements, all of which must hold:
// "key", "!key", "key=value", "key==value", "key!=value", "key in (a,b)", "key notin (a,b)".
// A field selector holds "path=value", "path==value" and "path!=value" terms over dotted
// paths of the object ("metadata.name", "involvedObject.name"); a missing field reads as "".
// Parsing fails with a text for a status answer of 400 BadRequest.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::testing::kube {

struct Requirement {
  enum class Op { kExists, kNotExists, kEquals, kNotEquals, kIn, kNotIn };
  std::string key;
  Op op = Op::kExists;
  std::vector<std::string> values;
};

class LabelSelector {
 public:
  static rt::Result<LabelSelector> Parse(std::string_view text);
  // True when every requirement holds for `labels` (a JSON object of strings, or null).
  bool Matches(const nlohmann::json& labels) const;
  bool Empty() const { return reqs_.empty(); }

 private:
  std::vector<Requirement> reqs_;
};

class FieldSelector {
 public:
  // `allowed` lists the paths this resource can be selected by; other paths fail.
  static rt::Result<FieldSelector> Parse(std::string_view text,
                                         const std::vector<std::string>& allowed);
  bool Matches(const nlohmann::json& object) const;

 private:
  struct Term {
    std::string path;
    bool negate = false;
    std::string value;
  };
  std::vector<Term> terms_;
};

// The text at dotted `path` of `object`; "" when missing or not a scalar.
std::string FieldText(const nlohmann::json& object, std::string_view path);

}  // namespace brelmoth::testing::kube
