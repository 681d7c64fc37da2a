/*
 * Finds the credentials for one image's registry in a Docker-style JSON text. RegistryAuth parses
 * the text, checks the types of its top-level members, then reads the registry from the image
 * reference and compares it with each auths key as reduced by RegistryHost. The first match goes
 * to credentialsOf, which builds the record; credential helpers are looked at only when no entry
 * matches.
 */
#include "internal/executor/docker/auth.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/engine/reference.h"
#include "internal/rt/crypto.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::docker {
namespace {

using Json = nlohmann::json;

// Must equal the Domain that ParseReference gives for images of the public registry such as
// "busybox", or their entries would never match.
constexpr std::string_view kCanonicalHost = "docker.io";
constexpr std::array<std::string_view, 3> kLegacyHosts = {"index.docker.io", "registry-1.docker.io",
                                                          "registry.hub.docker.com"};

const rt::Error ErrNotJSON("the value is not valid JSON");

// The member `key` of `object`: an exact match first, else one that differs only in letter case.
const Json* member(const Json& object, std::string_view key) {
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    // Only remembered, not returned, because an exact match may still follow: with "Username" and
    // "username" present, the latter wins.
    if (!folded && util::EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// The text member `key`; empty when absent or null, ErrNotJSON for any other type.
rt::Result<std::string> text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || value->is_null()) return std::string();
  if (!value->is_string()) return rt::Fail(ErrNotJSON);
  return value->get<std::string>();
}

// The object member `key`; nullptr when absent or null, ErrNotJSON for any other type.
rt::Result<const Json*> object(const Json& parent, std::string_view key) {
  const Json* value = member(parent, key);
  if (!value || value->is_null()) return nullptr;
  if (!value->is_object()) return rt::Fail(ErrNotJSON);
  // Points into parent, so it is valid only as long as that document lives.
  return value;
}

rt::Result<engine::AuthConfig> credentialsOf(const std::string& key, const Json& entry) {
  if (!entry.is_object() && !entry.is_null()) return rt::Fail(ErrNotJSON);
  const Json empty = Json::object();
  const Json& e = entry.is_null() ? empty : entry;
  auto auth = text(e, "auth");
  auto username = text(e, "username");
  auto password = text(e, "password");
  auto identity = text(e, "identitytoken");
  // The types of all four members are checked before any is used, so a username that is a number
  // fails the entry even when auth is set.
  if (!auth || !username || !password || !identity) return rt::Fail(ErrNotJSON);
  engine::AuthConfig c{.serveraddress = key};
  if (!identity->empty()) c.identitytoken = *identity;
  // A non-empty auth takes precedence over username and password, which are then ignored.
  if (auth->empty()) {
    c.username = *username;
    c.password = *password;
    return c;
  }
  auto decoded = rt::Base64Decode(*auth);
  if (!decoded) return rt::Fail(rt::Error("an auth entry is not valid base64"));
  // Splits at the first colon, so a password may contain more of them: "user:pa:ss" gives "user"
  // and "pa:ss".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return rt::Fail(rt::Error("an auth entry is not user:password"));
  c.username = decoded->substr(0, colon);
  c.password = decoded->substr(colon + 1);
  return c;
}

}  // namespace

std::string RegistryHost(std::string_view key) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (key.starts_with(scheme)) key.remove_prefix(scheme.size());
  }
  key = key.substr(0, key.find('/'));
  for (std::string_view legacy : kLegacyHosts) {
    if (key == legacy) return std::string(kCanonicalHost);
  }
  return std::string(key);
}

rt::Result<std::optional<engine::AuthConfig>> RegistryAuth(std::string_view credentials,
                                                           std::string_view image_ref) {
  if (util::TrimSpace(credentials).empty()) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the next line tests.
  Json file = Json::parse(credentials, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) return rt::Fail(ErrNotJSON);
  auto auths = object(file, "auths");
  auto helpers = object(file, "credHelpers");
  auto store = text(file, "credsStore");
  if (!auths || !helpers || !store) return rt::Fail(ErrNotJSON);
  auto ref = engine::ParseReference(image_ref);
  if (!ref) return std::nullopt;  // the Engine refuses the pull; no registry to look up
  const std::string& image_host = ref->Domain;

  if (*auths) {
    for (auto it = (*auths)->begin(); it != (*auths)->end(); ++it) {
      // Entries for other hosts are skipped unread, so a malformed one there does not fail this
      // image.
      if (RegistryHost(it.key()) != image_host) continue;
      auto found = credentialsOf(it.key(), it.value());
      if (!found) return rt::Fail(found.error());
      return std::optional<engine::AuthConfig>(std::move(*found));
    }
  }
  const bool helper = *helpers && (*helpers)->contains(image_host);
  // Reached only without a matching auths entry. A non-empty credsStore is refused for any
  // registry, a credHelpers entry only for the image's own.
  if (helper || !store->empty()) {
    return rt::Fail(rt::Error("credential helpers are not supported; use auths entries"));
  }
  return std::nullopt;
}

}  // namespace brelmoth::executor::docker
