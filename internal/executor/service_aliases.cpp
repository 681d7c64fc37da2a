#include "internal/executor/service_aliases.h"

#include <algorithm>

#include "internal/util/strings.h"

namespace brelmoth::executor {
namespace {

// The public registry's canonical host: a reference that names it is written as users write
// it without one. Its legacy host names are not taken off; such references keep them in their
// derived names.
constexpr std::string_view kPublicRegistryHost = "docker.io/";

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The image's repository path as its users call it: no digest, no tag, no canonical public
// registry host and no "library/" namespace.
std::string_view derivedName(std::string_view name) {
  name = name.substr(0, name.find('@'));
  const size_t colon = name.rfind(':');
  const size_t slash = name.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = name.substr(0, colon);
  }
  if (name.starts_with(kPublicRegistryHost)) name.remove_prefix(kPublicRegistryHost.size());
  if (name.starts_with("library/")) name.remove_prefix(8);
  return name;
}

std::string replaceSlashes(std::string_view name, std::string_view by) {
  std::string out;
  for (char c : name) {
    if (c == '/') {
      out += by;
    } else {
      out += c;
    }
  }
  return std::string(util::TrimSpace(out));
}

void addAlias(std::vector<std::string>& aliases, std::string_view alias) {
  if (!ValidServiceAlias(alias)) return;
  if (std::find(aliases.begin(), aliases.end(), alias) != aliases.end()) return;
  aliases.emplace_back(alias);
}

}  // namespace

bool ValidServiceAlias(std::string_view alias) {
  if (alias.empty() || alias.size() > 253 || !isAlnum(alias[0])) return false;
  return std::all_of(alias.begin() + 1, alias.end(),
                     [](char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::vector<std::string> ServiceAliases(const api::Image& service) {
  std::vector<std::string> aliases;
  if (service.Alias) {
    std::string_view text = *service.Alias;
    while (!text.empty()) {
      const size_t end = std::min(text.find_first_of(", \t"), text.size());
      addAlias(aliases, util::TrimSpace(text.substr(0, end)));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  const std::string_view name = derivedName(service.Name);
  addAlias(aliases, replaceSlashes(name, "__"));
  addAlias(aliases, replaceSlashes(name, "-"));
  return aliases;
}

}  // namespace brelmoth::executor
