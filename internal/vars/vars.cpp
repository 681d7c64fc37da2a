/*
 * Replaces `$NAME` references in variable texts and answers questions about an ordered list in
 * which a key may repeat. Resolve walks the list once and hands each non-raw text to Expand, with
 * a lookup over a table of the values finished so far, so a reference can see earlier entries but
 * not later ones. It also passes down how many bytes are left, and Expand stops before appending a
 * value that would go past that. Size failures carry ErrTooLarge in their chain, whatever their
 * message says.
 */
#include "internal/vars/vars.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::vars {
namespace {

constexpr std::size_t kMaxKeyLength = 255;
// How much of an entry without "=" an error may show.
constexpr std::size_t kRedactedPrefix = 32;

// The ranges are spelled out in ASCII, so the answer does not depend on the locale, and the bytes
// of a multi-byte UTF-8 character are refused.
bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the run of name bytes at the start of `s`, counting at most `limit`.
std::size_t nameRun(std::string_view s, std::size_t limit) {
  std::size_t n = 0;
  while (n < s.size() && n < limit && isNameByte(s[n])) ++n;
  return n;
}

// Lets string-keyed tables be searched with a string_view, without a temporary string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Searching with a string_view needs both halves: the transparent hash above and the transparent
// std::equal_to<>.
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// An entry as an error may show it: never a value.
std::string redactEntry(std::string_view entry) {
  // The cut is at the first "=", so "K=a=b" shows as "K=...". The part before it is shown in full,
  // however long it is.
  if (auto eq = entry.find('='); eq != std::string_view::npos) {
    return fmt::format("{}=...", entry.substr(0, eq));
  }
  if (entry.size() <= kRedactedPrefix) return std::string(entry);
  return fmt::format("{}...", entry.substr(0, kRedactedPrefix));
}

rt::Error tooLarge(std::size_t limit) {
  return rt::Error::WithCause(fmt::format("the text expands to more than {} bytes", limit),
                              ErrTooLarge);
}

}  // namespace

bool ValidKey(std::string_view key) {
  return !key.empty() && key.size() <= kMaxKeyLength && nameRun(key, key.size()) == key.size();
}

const rt::Error ErrTooLarge("expanded variables are too large");

rt::Result<std::string> Expand(std::string_view text, const Lookup& lookup, std::size_t limit) {
  // A text without "$" returns here, before the limit or the lookup is used.
  auto dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::string(text);

  // Literal bytes never pass the text's own size; only substituted values are checked.
  limit = std::max(limit, text.size());
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, dollar));
  std::size_t i = dollar;
  while (i < text.size()) {
    char c = text[i];
    // A "$" in the last position is copied here too, which keeps the read of text[i + 1] below in
    // range.
    if (c != '$' || i + 1 == text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '$') {
      out.push_back('$');
      i += 2;
    } else if (isNameByte(next)) {
      // The run has no length cap here. With one, the tail of an overlong name would come out as
      // literal text.
      std::size_t n = nameRun(text.substr(i + 1), std::string_view::npos);
      if (auto value = lookup(text.substr(i + 1, n))) {
        // The right side is the room left. std::min keeps the unsigned subtraction from wrapping
        // when literal bytes after an earlier value have already taken `out` past the limit. With
        // a limit of 1200 and a 600-byte A, "$A-$A" has 601 bytes at the second reference, so 599
        // are left and it fails.
        if (value->size() > limit - std::min(limit, out.size())) return rt::Fail(tooLarge(limit));
        out.append(*value);
      }
      i += 1 + n;
    } else if (next == '{') {
      // The name ends at the first "}"; it is valid only when every byte before that "}" is a
      // name byte, so scanning the name bytes (at most one more than allowed) decides it.
      std::string_view rest = text.substr(i + 2);
      std::size_t n = nameRun(rest, kMaxKeyLength + 1);
      if (n >= 1 && n <= kMaxKeyLength && n < rest.size() && rest[n] == '}') {
        if (auto value = lookup(rest.substr(0, n))) {
          if (value->size() > limit - std::min(limit, out.size())) {
            return rt::Fail(tooLarge(limit));
          }
          out.append(*value);
        }
        i += 2 + n + 1;
      } else {
        // Just the "$" is consumed, so references further on are still replaced: with B=2, "${X
        // $B}" gives "${X 2}".
        out.push_back('$');
        ++i;
      }
    } else {
      out.push_back('$');
      ++i;
    }
  }
  // Literal bytes are pushed unchecked, so those after the last value are caught here: a 600-byte
  // A in "$A---" makes 603 bytes, too many for a limit of 602.
  if (out.size() > limit) return rt::Fail(tooLarge(limit));
  return out;
}

rt::Result<std::string> Expand(std::string_view text, const List& list, std::size_t limit) {
  return Expand(
      text, [&list](std::string_view name) { return list.Get(name); }, limit);
}

std::optional<std::string_view> List::Get(std::string_view key) const {
  // Walking backwards makes the first match the latest definition. An empty value is still
  // returned as a value, not as nullopt.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->Key == key) return std::string_view(it->Value);
  }
  return std::nullopt;
}

bool List::Bool(std::string_view key) const {
  auto value = Get(key);
  if (!value) return false;
  // The lower-casing below works in place, so it needs its own copy; Get returns a view into the
  // list.
  std::string word(util::TrimSpace(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

rt::Result<Resolved> List::Resolve(const PathFunc& path_of) const {
  std::size_t written = 0;
  for (const Variable& v : items_) written += v.Value.size();
  const std::size_t total_limit = std::max(kMaxResolvedBytes, written);
  std::size_t total = 0;  // of the values resolved so far; at most total_limit
  auto tooLargeTogether = [total_limit] {
    return rt::Error::WithCause(
        fmt::format("the variables expand to more than {} bytes together", total_limit),
        ErrTooLarge);
  };

  Resolved result;
  std::vector<Variable> out;
  out.reserve(items_.size());
  StringMap<std::string> table;       // key -> value resolved so far
  StringMap<std::size_t> file_index;  // key -> position in Files
  Lookup lookup = [&table](std::string_view name) -> std::optional<std::string_view> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return std::string_view(it->second);
  };

  for (const Variable& v : items_) {
    std::string value;
    if (v.Raw) {
      value = v.Value;
    } else {
      // Never more than what is left of the whole list's bound.
      const std::size_t own = std::max(kMaxExpandedBytes, v.Value.size());
      // Cannot wrap: the check after expansion keeps `total` at or below `total_limit`.
      const std::size_t left = total_limit - total;
      auto expanded = Expand(v.Value, lookup, std::min(own, left));
      // When `own` is larger than `left`, the list's remaining room was the limit in force, so the
      // error names the whole list rather than this variable.
      if (!expanded && own > left) return rt::Fail(tooLargeTogether());
      if (!expanded) {
        return rt::Fail(rt::Error::WithCause(
            fmt::format("variable {} expands to more than {} bytes", v.Key, own), ErrTooLarge));
      }
      value = std::move(*expanded);
    }
    // Needed even after a successful Expand, which raises its limit to the text's own size: with
    // 10 bytes left, a literal text of 20 bytes still comes back whole. For raw values this is the
    // one size check.
    if (value.size() > total_limit - total) return rt::Fail(tooLargeTogether());
    total += value.size();
    Variable resolved = v;
    auto existing = file_index.find(v.Key);
    if (v.File) {
      std::string path = path_of(v.Key);
      if (existing != file_index.end()) {
        // The path stored at the first definition stays, while the variable below takes the path
        // just returned, so `path_of` must give equal paths for equal keys.
        result.Files[existing->second].Content = std::move(value);
      } else {
        file_index.emplace(v.Key, result.Files.size());
        result.Files.push_back(FileVariable{v.Key, path, std::move(value)});
      }
      resolved.Value = std::move(path);
    } else {
      if (existing != file_index.end()) {
        // A later plain definition wins over the file.
        std::size_t removed = existing->second;
        // The position was copied out first because erasing invalidates `existing`. Later files
        // move down by one: with F at 0 and G at 1, removing F must leave G at 0.
        file_index.erase(existing);
        result.Files.erase(result.Files.begin() + static_cast<std::ptrdiff_t>(removed));
        for (auto& [key, pos] : file_index) {
          if (pos > removed) --pos;
        }
      }
      resolved.Value = std::move(value);
    }
    // For a file variable this stores the path, so a later "$F" expands to the path and not the
    // content. It has to come before `resolved` is moved away.
    table.insert_or_assign(v.Key, resolved.Value);
    out.push_back(std::move(resolved));
  }
  result.Variables = List(std::move(out));
  return result;
}

std::vector<std::string> List::Environ() const {
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, std::string_view> last;
  for (const Variable& v : items_) {
    // `inserted` is true on a key's first appearance alone, which fixes its place; later ones just
    // replace the value. The views point into `items_`, which stays unchanged during the call.
    auto [it, inserted] = last.insert_or_assign(v.Key, v.Value);
    if (inserted) order.push_back(v.Key);
  }
  std::vector<std::string> env;
  env.reserve(order.size());
  for (std::string_view key : order) env.push_back(fmt::format("{}={}", key, last[key]));
  return env;
}

List List::Public() const {
  List out;
  for (const Variable& v : items_) {
    // Entries are judged one by one on their own flags, so a repeated key can appear more than
    // once in the result.
    if (v.Public && !v.Masked && !v.File) out.Add(v);
  }
  return out;
}

std::vector<std::string> List::MaskedValues() const {
  std::vector<std::string> values;
  for (const Variable& v : items_) {
    if (v.Masked && !v.Value.empty()) values.push_back(v.Value);
  }
  return values;
}

rt::Result<List> ParseEnvironment(std::span<const std::string> entries) {
  List list;
  for (const std::string& entry : entries) {
    auto eq = entry.find('=');
    // The test for a missing "=" comes first, so `eq` is a real position when the key is cut out.
    // An empty key, as in "=v", fails in ValidKey.
    if (eq == std::string::npos || !ValidKey(std::string_view(entry).substr(0, eq))) {
      return rt::Fail(
          rt::Errorf("invalid environment entry {}: expected KEY=VALUE with KEY matching "
                     "[A-Za-z0-9_]{{1,255}}",
                     rt::Quote(redactEntry(entry))));
    }
    list.Add(Variable{.Key = entry.substr(0, eq), .Value = entry.substr(eq + 1), .Public = true});
  }
  return list;
}

}  // namespace brelmoth::vars
