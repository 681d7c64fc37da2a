#include "internal/executor/service_aliases.h"

#include <algorithm>
#include <array>

#include "internal/util/strings.h"

namespace brelmoth::executor {
namespace {

// The public registry's canonical host and its legacy names: a reference written with any of
// them names the same image as one written without a host.
constexpr std::array<std::string_view, 4> kPublicRegistryHosts = {
    "docker.io", "index.docker.io", "registry-1.docker.io", "registry.hub.docker.com"};

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The image's repository path as its users call it: no digest, no tag, no public registry host
// and no "library/" namespace.
std::string_view derivedName(std::string_view name) {
  name = name.substr(0, name.find('@'));
  const size_t colon = name.rfind(':');
  const size_t slash = name.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = name.substr(0, colon);
  }
  for (std::string_view host : kPublicRegistryHosts) {
    if (name.size() > host.size() && name.starts_with(host) && name[host.size()] == '/') {
      name.remove_prefix(host.size() + 1);
      break;
    }
  }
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
