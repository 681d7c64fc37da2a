/*
 * Applies the configured patch to a pod spec by way of JSON: encode, merge, decode.
 */
#include "internal/executor/kubernetes/pod.h"
#include "internal/kube/strategic_merge.h"

namespace brelmoth::executor::kubernetes {

rt::Error applyPodSpecPatch(std::string_view patch, kube::PodSpec& spec) {
  auto patched = kube::StrategicMergePatch(kube::ToJSON(spec), patch, kube::PatchSchema::kPodSpec);
  if (!patched) return rt::Wrap(patched.error(), "kubernetes.pod_spec_patch");
  kube::PodSpec fresh;
  if (rt::Error err = kube::FromJSON(*patched, fresh, "spec")) {
    return rt::Wrap(err, "kubernetes.pod_spec_patch");
  }
  // Assigned only after both steps succeed, so a failed patch leaves the caller's spec unchanged.
  spec = std::move(fresh);
  return {};
}

}  // namespace brelmoth::executor::kubernetes
