/*
 * Turns selector text into lists of conditions and tests JSON objects against them. Both Parse
 * functions cut the text with splitTerms and stop at the first bad term, so a caller gets either a
 * whole selector or an error. Blank text gives a selector without conditions, which matches
 * everything. Label terms go through parseRequirement, which also checks Kubernetes naming rules,
 * while field terms are checked against the caller's list of paths. Matching joins the conditions
 * with AND and changes no state.
 */
#include "internal/testing/kube/selector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/util/strings.h"

namespace brelmoth::testing::kube {
namespace {

using nlohmann::json;

// Splits at commas outside parentheses.
std::vector<std::string_view> splitTerms(std::string_view text) {
  // The depth count keeps a value list in one piece: "a in (x,y),b" gives "a in (x,y)" and "b".
  // The loop runs one step past the end to emit the last term, so a trailing comma yields an empty
  // term, which both parsers reject.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == ',' && depth == 0)) {
      out.push_back(util::TrimSpace(text.substr(start, i - start)));
      start = i + 1;
    } else if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      --depth;
    }
  }
  return out;
}

bool validLabelPart(std::string_view s, bool allow_empty) {
  if (s.empty()) return allow_empty;
  if (s.size() > 63) return false;
  // The cast matters because isalnum is undefined for negative char values.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A key is a name with an optional prefix before the first slash. A second slash lands in the name
// part and fails there, so "a/b/c" is refused.
bool validKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return validLabelPart(key, false);
  std::string_view prefix = key.substr(0, slash);
  return !prefix.empty() && prefix.size() <= 253 && validLabelPart(key.substr(slash + 1), false);
}

rt::Result<Requirement> parseRequirement(std::string_view term) {
  Requirement r;
  auto bad = [&] { return rt::Fail(rt::Errorf("unable to parse requirement: {}", term)); };
  if (term.starts_with('!')) {
    r.key = std::string(util::TrimSpace(term.substr(1)));
    r.op = Requirement::Op::kNotExists;
    return validKey(r.key) ? rt::Result<Requirement>(r) : bad();
  }
  // The spaces are part of the words, so a key such as "region" is not split at its "in".
  for (auto [word, op] : {std::pair{std::string_view(" notin "), Requirement::Op::kNotIn},
                          std::pair{std::string_view(" in "), Requirement::Op::kIn}}) {
    size_t at = term.find(word);
    if (at == std::string_view::npos) continue;
    r.key = std::string(util::TrimSpace(term.substr(0, at)));
    r.op = op;
    std::string_view list = util::TrimSpace(term.substr(at + word.size()));
    if (!list.starts_with('(') || !list.ends_with(')')) return bad();
    list = list.substr(1, list.size() - 2);
    size_t start = 0;
    // Like splitTerms, this runs one step past the end to take the last value. Empty values are
    // kept: "(a,,b)" gives "a", "" and "b", and "()" gives one empty value.
    for (size_t i = 0; i <= list.size(); ++i) {
      if (i == list.size() || list[i] == ',') {
        std::string_view v = util::TrimSpace(list.substr(start, i - start));
        if (!validLabelPart(v, true)) return bad();
        r.values.emplace_back(v);
        start = i + 1;
      }
    }
    return validKey(r.key) ? rt::Result<Requirement>(r) : bad();
  }
  // Finds the first of either character, not the pair. Without one, the whole term is a key that
  // must exist, which is the default op.
  size_t at = term.find_first_of("!=");
  if (at == std::string_view::npos) {
    r.key = std::string(term);
    return validKey(r.key) ? rt::Result<Requirement>(r) : bad();
  }
  r.key = std::string(util::TrimSpace(term.substr(0, at)));
  std::string_view rest = term.substr(at);
  if (rest.starts_with("!=")) {
    r.op = Requirement::Op::kNotEquals;
    rest.remove_prefix(2);
  } else {
    r.op = Requirement::Op::kEquals;
    rest.remove_prefix(rest.starts_with("==") ? 2 : 1);
  }
  rest = util::TrimSpace(rest);
  if (!validKey(r.key) || !validLabelPart(rest, true)) return bad();
  r.values.emplace_back(rest);
  return r;
}

}  // namespace

rt::Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  LabelSelector sel;
  if (util::TrimSpace(text).empty()) return sel;
  for (std::string_view term : splitTerms(text)) {
    auto req = parseRequirement(term);
    if (!req) return rt::Fail(req.error());
    sel.reqs_.push_back(std::move(*req));
  }
  return sel;
}

bool LabelSelector::Matches(const json& labels) const {
  for (const Requirement& r : reqs_) {
    // A label whose value is not a string counts as absent.
    bool has = labels.is_object() && labels.contains(r.key) && labels[r.key].is_string();
    std::string value = has ? labels[r.key].get<std::string>() : "";
    bool in = std::find(r.values.begin(), r.values.end(), value) != r.values.end();
    bool ok;
    switch (r.op) {
      case Requirement::Op::kExists:
        ok = has;
        break;
      case Requirement::Op::kNotExists:
        ok = !has;
        break;
      case Requirement::Op::kEquals:
      case Requirement::Op::kIn:
        // The test of `has` is needed because an absent label reads as "", which may itself be a
        // listed value.
        ok = has && in;
        break;
      default:  // kNotEquals, kNotIn: also true without the label
        ok = !has || !in;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

std::string FieldText(const json& object, std::string_view path) {
  const json* at = &object;
  // Each round steps into one path segment. An empty path leaves `at` on the object itself, which
  // is no scalar and reads as "".
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (!at->is_object() || !at->contains(key)) return "";
    at = &(*at)[key];
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  }
  if (at->is_string()) return at->get<std::string>();
  // Booleans and numbers compare by their JSON text, so true becomes "true" and 5 becomes "5".
  if (at->is_boolean() || at->is_number()) return at->dump();
  return "";
}

rt::Result<FieldSelector> FieldSelector::Parse(std::string_view text,
                                               const std::vector<std::string>& allowed) {
  FieldSelector sel;
  if (util::TrimSpace(text).empty()) return sel;
  for (std::string_view term : splitTerms(text)) {
    size_t at = term.find_first_of("!=");
    if (at == std::string_view::npos) {
      return rt::Fail(rt::Errorf("invalid selector: '{}'; can't understand '{}'", text, term));
    }
    Term t;
    t.path = std::string(util::TrimSpace(term.substr(0, at)));
    std::string_view rest = term.substr(at);
    t.negate = rest.starts_with("!=");
    rest.remove_prefix(t.negate || rest.starts_with("==") ? 2 : 1);
    t.value = std::string(util::TrimSpace(rest));
    // The comparison is exact, so a path must be spelled as in `allowed`.
    if (std::find(allowed.begin(), allowed.end(), t.path) == allowed.end()) {
      return rt::Fail(rt::Errorf("field label not supported: {}", t.path));
    }
    sel.terms_.push_back(std::move(t));
  }
  return sel;
}

bool FieldSelector::Matches(const json& object) const {
  for (const Term& t : terms_) {
    // A term fails when equality and negation agree. For "spec.nodeName!=" and an object without
    // that field, "" equals "" and negate is true, so the object is left out.
    if ((FieldText(object, t.path) == t.value) == t.negate) return false;
  }
  return true;
}

}  // namespace brelmoth::testing::kube
