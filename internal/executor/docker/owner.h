// The numeric owner of the files the executor unpacks into a job's volumes.
//
// A job image whose user is not root must be able to write its own project directory, so every
// entry the executor unpacks carries the user and group the job's containers run as. The Engine
// could give unpacked files to "the container's user" itself, but it resolves that user on the
// Engine's host, not in the image, and fails for a user the host does not know; so the user is
// resolved here, against the image's own /etc/passwd and /etc/group, the way the container
// runtime resolves it when it starts a container.
#pragma once

#include <string_view>

#include "internal/archive/tar.h"
#include "internal/rt/error.h"

namespace brelmoth::executor::docker {

// The owner for `user` ("name", "uid", "name:group", "uid:gid", ...; empty for root) given the
// texts of the image's /etc/passwd and /etc/group (empty when the image has none). A numeric
// user without a passwd entry gets group 0; a name that no entry knows fails with "unable to
// find user %s: no matching entries in passwd file" (and likewise for groups).
rt::Result<archive::Owner> ResolveOwner(std::string_view user, std::string_view passwd,
                                        std::string_view group);

}  // namespace brelmoth::executor::docker
