#include "internal/executor/kubernetes/pod.h"

namespace brelmoth::executor::kubernetes {

rt::Error applyPodSpecPatch(std::string_view patch, kube::PodSpec& spec) {
  (void)patch;
  (void)spec;
  return rt::Error("kubernetes.pod_spec_patch: not yet available");
}

}  // namespace brelmoth::executor::kubernetes
