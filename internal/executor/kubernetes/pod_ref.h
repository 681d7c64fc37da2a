// PodRef: the job pod as the executor's parts address it. The executor owns the client and the
// names; they are fixed before any part is used and outlive every part.
#pragma once

#include <string>

#include "internal/kube/kube.h"

namespace brelmoth::executor::kubernetes {

struct PodRef {
  kube::Client& client;
  const std::string& ns;
  const std::string& name;
};

}  // namespace brelmoth::executor::kubernetes
