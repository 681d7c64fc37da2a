/*
 * Turns a user specification into numeric ids from the passwd and group texts alone. ResolveOwner
 * splits it at the first colon, tries each half as a number and otherwise looks it up by name with
 * findEntry, which cuts lines with fields. The fields are views into the caller's texts, so
 * nothing is copied until an id or an error is built.
 */
#include "internal/executor/docker/owner.h"

#include <charconv>
#include <optional>
#include <vector>

namespace brelmoth::executor::docker {
namespace {

// Accepts a whole decimal string from 0 to 4294967295, the 32-bit range. from_chars stops at the
// first foreign character, so the check of end is what rejects "12a".
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 0xFFFFFFFFLL) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t from = 0;;) {
    size_t colon = line.find(':', from);
    // After the last colon the count is clamped to the rest of the line, so "a::b:" gives "a", "",
    // "b" and "".
    out.push_back(line.substr(from, colon - from));
    if (colon == std::string_view::npos) return out;
    from = colon + 1;
  }
}

// The first line of an /etc/passwd or /etc/group text whose field `key_field` equals `key`,
// split at ":"; only lines with at least `min_fields` fields count.
std::optional<std::vector<std::string_view>> findEntry(std::string_view text, size_t key_field,
                                                       std::string_view key, size_t min_fields) {
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto f = fields(line);
    // The size test goes first: it keeps f[key_field] in range, provided key_field is below
    // min_fields.
    if (f.size() >= min_fields && f[key_field] == key) return f;
  }
  return std::nullopt;
}

}  // namespace

rt::Result<archive::Owner> ResolveOwner(std::string_view user, std::string_view passwd,
                                        std::string_view group) {
  if (user.empty()) return archive::Owner{};
  const size_t colon = user.find(':');
  const std::string_view name = user.substr(0, colon);
  archive::Owner owner;
  if (auto uid = number(name)) {
    owner.UID = *uid;
    // A number is the uid whether or not passwd lists it; the entry just supplies the primary
    // group.
    auto entry = findEntry(passwd, 2, name, 4);
    if (entry) owner.GID = number((*entry)[3]).value_or(0);
  } else {
    auto entry = findEntry(passwd, 0, name, 4);
    // An entry whose uid is not a number counts as no entry.
    auto entry_uid = entry ? number((*entry)[2]) : std::nullopt;
    if (!entry_uid) {
      return rt::Fail(
          rt::Errorf("unable to find user {}: no matching entries in passwd file", name));
    }
    owner.UID = *entry_uid;
    owner.GID = number((*entry)[3]).value_or(0);
  }
  if (colon == std::string_view::npos) return owner;

  const std::string_view group_name = user.substr(colon + 1);
  if (auto gid = number(group_name)) {
    // An explicit group replaces the primary one.
    owner.GID = *gid;
    return owner;
  }
  auto entry = findEntry(group, 0, group_name, 3);
  auto gid = entry ? number((*entry)[2]) : std::nullopt;
  if (!gid) {
    return rt::Fail(
        rt::Errorf("unable to find group {}: no matching entries in group file", group_name));
  }
  owner.GID = *gid;
  return owner;
}

}  // namespace brelmoth::executor::docker
