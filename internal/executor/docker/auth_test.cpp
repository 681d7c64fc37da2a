/*
 * Checks how auths keys reduce to registry hosts and which credentials an image gets from a text.
 * Records are compared as one flat string: fieldsOf renders what RegistryAuth returned and creds
 * renders what is expected, so both must keep the same field order. The table separates three
 * outcomes: credentials, no credentials and a failure with its exact text.
 */
#include "internal/executor/docker/auth.h"

#include <gtest/gtest.h>

#include "internal/rt/crypto.h"

namespace brelmoth::executor::docker {
namespace {

TEST(AuthTest, RegistryHostOfAuthsKeys) {
  // The keys mix schemes, paths, ports and legacy names. A port must survive, because it is part
  // of the host that gets compared.
  for (auto [key, want] : std::vector<std::pair<std::string, std::string>>{
           {"registry.local:5000", "registry.local:5000"},
           {"https://index.docker.io/v1/", "docker.io"},
           {"http://registry-1.docker.io", "docker.io"},
           {"registry.hub.docker.com", "docker.io"},
           {"https://127.0.0.1:5000/v2/", "127.0.0.1:5000"},
           {"docker.io", "docker.io"},
       }) {
    EXPECT_EQ(RegistryHost(key), want) << key;
  }
}

// The record's fields as one text; "absent" marks an absent slot.
std::string fieldsOf(const engine::AuthConfig& c) {
  // Keeps a slot that was never set apart from one set to an empty text, which renders as nothing
  // between the bars.
  auto field = [](const auto& slot) { return slot.present() ? slot.value : "absent"; };
  return fmt::format("{}|{}|{}|{}|{}|{}", field(c.username), field(c.password), field(c.auth),
                     field(c.serveraddress), field(c.identitytoken), field(c.registrytoken));
}

// The third and last fields are fixed as absent, since auth and registrytoken are not filled in.
// An empty identity stands for an absent one.
std::string creds(std::string user, std::string password, std::string server,
                  std::string identity) {
  return fmt::format("{}|{}|absent|{}|{}|absent", user, password, server,
                     identity.empty() ? "absent" : identity);
}

TEST(AuthTest, CredentialsForTheImagesRegistry) {
  // Two colons, so that a split at the last one would show up as the user "user:pa".
  const std::string auth = rt::Base64Encode("user:pa:ss");
  struct Case {
    const char* what;
    std::string text;
    std::string ref;
    std::optional<std::string> want;
    std::string error;  // non-empty: the failure text
  };
  // The two rows with r.io/Upper, whose capital makes the reference invalid, differ only in the
  // text: a valid one gives no credentials, a broken one still fails because it is read first. The
  // helper rows show that a helper for another host is ignored while a store is refused for
  // busybox.
  for (
      const Case& c : std::vector<Case>{
          {"blank", " \n\t", "docker.io", std::nullopt, ""},
          {"auth entry split at the first colon",
           R"({"auths":{"other:1":{"auth":"eDp5"},"127.0.0.1:5000":{"auth":")" + auth +
               R"(","identitytoken":"tok"}}})",
           "127.0.0.1:5000/team/job:1", creds("user", "pa:ss", "127.0.0.1:5000", "tok"), ""},
          {"username and password when auth is empty, legacy URL key",
           R"({"auths":{"https://index.docker.io/v1/":{"auth":"","username":"u","password":"p"}}})",
           "busybox", creds("u", "p", "https://index.docker.io/v1/", ""), ""},
          {"keys that differ in case, exact match first",
           R"({"AUTHS":{"r.io":{"Username":"folded","username":"exact","PASSWORD":"p"}}})",
           "r.io/x", creds("exact", "p", "r.io", ""), ""},
          {"no entry for the host", R"({"auths":{"other":{"auth":")" + auth + R"("}}})", "busybox",
           std::nullopt, ""},
          {"a reference that does not parse", R"({"auths":{"r.io":{"auth":")" + auth + R"("}}})",
           "r.io/Upper", std::nullopt, ""},
          {"not JSON, with a reference that does not parse", "{auths", "r.io/Upper", std::nullopt,
           "the value is not valid JSON"},
          {"not JSON", "{auths", "busybox", std::nullopt, "the value is not valid JSON"},
          {"wrong type", R"({"auths":[]})", "busybox", std::nullopt, "the value is not valid JSON"},
          {"bad base64", R"({"auths":{"r.io":{"auth":"!!!"}}})", "r.io/x", std::nullopt,
           "an auth entry is not valid base64"},
          {"no colon", R"({"auths":{"r.io":{"auth":")" + rt::Base64Encode("user") + R"("}}})",
           "r.io/x", std::nullopt, "an auth entry is not user:password"},
          {"only a store", R"({"credsStore":"desktop"})", "busybox", std::nullopt,
           "credential helpers are not supported; use auths entries"},
          {"a helper for the host", R"({"credHelpers":{"r.io":"ecr"}})", "r.io/x", std::nullopt,
           "credential helpers are not supported; use auths entries"},
          {"a helper for another host", R"({"credHelpers":{"other":"ecr"}})", "r.io/x",
           std::nullopt, ""},
      }) {
    SCOPED_TRACE(c.what);
    auto got = RegistryAuth(c.text, c.ref);
    // An empty error means success is expected, with or without credentials.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Two layers are unwrapped: the result, known to hold a value by now, and the optional inside
    // it, which is empty when no credentials were found.
    EXPECT_EQ(got->has_value() ? std::optional(fieldsOf(**got)) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace brelmoth::executor::docker
