// Registry credentials of a job: the DOCKER_AUTH_CONFIG text turned into the Engine's registry
// authentication value for one image.
//
// Only "auths" entries are used; credential helpers cannot run here and are refused with a
// text that names the entry kind, never its content. The credentials never reach a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/engine_records.h"
#include "internal/rt/error.h"

namespace brelmoth::executor::docker {

// The registry host an auths key names: without a leading "https://" or "http://" and without
// everything from the first "/" on; the public registry's legacy host names become its
// canonical one.
std::string RegistryHost(std::string_view auths_key);

// The credentials for the image `image_ref` in the credentials text, as the Engine's record with
// the auths key as written for its server address (auth and registrytoken stay empty); nothing
// when the text is blank, holds no entry for the image's registry, or the reference does not
// parse. The text is read before the reference, so a broken text is reported for any image.
// Fails with "the value is not valid JSON", "an auth entry is not valid base64", "an auth entry
// is not user:password" or, when only a credential helper names the registry, "credential
// helpers are not supported; use auths entries".
rt::Result<std::optional<engine::AuthConfig>> RegistryAuth(std::string_view credentials,
                                                           std::string_view image_ref);

}  // namespace brelmoth::executor::docker
