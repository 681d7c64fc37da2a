// The network names under which a job's service is reachable from the job's steps: the aliases
// written in the job, then two names derived from the service's image reference. The Docker
// executor gives them to a service container as network aliases, the Kubernetes executor uses
// them for host names and service container names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/payload.h"

namespace brelmoth::executor {

// Whether `alias` is a valid service alias: 1 to 253 bytes, an ASCII letter or digit first, then
// ASCII letters, digits, "-", "." and "_".
bool ValidServiceAlias(std::string_view alias);

// The aliases of `service`, without repeats, in this order: each valid field of its Alias text
// (split at ",", blanks and tabs), then the image name with its digest, tag, leading "docker.io/"
// (the public registry's canonical host; its legacy host names stay) and then "library/" removed,
// once with "/" as "__" and once with "/" as "-". Invalid and repeated names are left out without
// a message. Reads only Name and Alias.
std::vector<std::string> ServiceAliases(const api::Image& service);

}  // namespace brelmoth::executor
