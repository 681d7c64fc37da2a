// Builders of the namespace objects of a job; job_objects.cpp creates and removes them.
#include "internal/executor/kubernetes/objects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/admission.h"
#include "internal/rt/crypto.h"
#include "internal/rt/duration.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Private and special address ranges the job's traffic to the internet must not reach.
constexpr std::string_view kNonPublicRanges[] = {
    "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "127.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24"};

// Builds a port given by number; the API would also take a port name here.
kube::NetworkPolicyPort port(std::string protocol, int64_t number) {
  kube::NetworkPolicyPort p;
  p.Protocol = std::move(protocol);
  p.Port = kube::IntOrString::Int(number);
  return p;
}

kube::NetworkPolicyEgressRule egressTo(std::vector<kube::NetworkPolicyPeer> to,
                                       std::vector<kube::NetworkPolicyPort> ports) {
  kube::NetworkPolicyEgressRule rule;
  rule.To = std::move(to);
  rule.Ports = std::move(ports);
  return rule;
}

// `except` must lie within `cidr`; when empty, the field stays absent.
kube::NetworkPolicyPeer ipBlock(std::string cidr, std::vector<std::string> except) {
  kube::IPBlock block;
  block.CIDR = std::move(cidr);
  if (!except.empty()) block.Except = std::move(except);
  kube::NetworkPolicyPeer peer;
  peer.IPBlock = std::move(block);
  return peer;
}

}  // namespace

// Selects pods and denies their traffic except for DNS and, when `ports` is not empty, TCP to
// those ports. Without ports `cidrs` has no effect. Rules of a policy add up, so each egress rule
// below can widen access but not narrow it.
kube::NetworkPolicy denyAllPolicy(std::string_view name, std::string_view ns,
                                  const kube::StringMap& labels,
                                  const kube::StringMap& pod_selector,
                                  const std::vector<std::string>& cidrs,
                                  const std::vector<int64_t>& ports) {
  kube::NetworkPolicy policy;
  kube::ObjectMeta m;
  m.Name = std::string(name);
  m.Namespace = std::string(ns);
  if (!labels.empty()) m.Labels = labels;
  policy.Metadata = std::move(m);

  kube::NetworkPolicySpec spec;
  kube::LabelSelector selector;
  // With no labels the selector stays empty, which selects every pod of the namespace.
  if (!pod_selector.empty()) selector.MatchLabels = pod_selector;
  spec.PodSelector = std::move(selector);

  kube::NetworkPolicyPeer dns;
  // An empty selector that is present matches all namespaces. Without it the pod selector below
  // would look for DNS pods in the policy's own namespace. Both sit in one peer, so both must
  // match.
  dns.NamespaceSelector = kube::LabelSelector{};
  kube::LabelSelector kube_dns;
  kube_dns.MatchLabels = kube::StringMap{{"k8s-app", "kube-dns"}};
  dns.PodSelector = std::move(kube_dns);
  std::vector<kube::NetworkPolicyEgressRule> egress = {
      egressTo({dns}, {port("UDP", 53), port("TCP", 53)})};
  if (!ports.empty()) {
    std::vector<kube::NetworkPolicyPort> tcp;
    for (int64_t p : ports) tcp.push_back(port("TCP", p));
    // Public addresses: everything but the ranges above, on the given ports.
    egress.push_back(egressTo(
        {ipBlock("0.0.0.0/0", {std::begin(kNonPublicRanges), std::end(kNonPublicRanges)})}, tcp));
    if (!cidrs.empty()) {
      std::vector<kube::NetworkPolicyPeer> peers;
      for (const std::string& cidr : cidrs) peers.push_back(ipBlock(cidr, {}));
      egress.push_back(egressTo(std::move(peers), tcp));
    }
  }
  spec.Egress = std::move(egress);
  // "Ingress" is named while no ingress rule is set, which denies all incoming traffic.
  spec.PolicyTypes = std::vector<std::string>{"Ingress", "Egress"};
  policy.Spec = std::move(spec);
  return policy;
}

rt::Result<std::string> dockerConfigJSON(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return rt::Fail(rt::Error("DOCKER_AUTH_CONFIG is not valid JSON"));
  }
  // Wrapping comes first so that the loop sees one shape. An empty object becomes an "auths" with
  // no entries.
  if (!doc.contains("auths")) doc = nlohmann::json{{"auths", std::move(doc)}};
  nlohmann::json& auths = doc["auths"];
  if (auths.is_object()) {
    for (auto& [registry, entry] : auths.items()) {
      // An existing "auth" wins over a user name and password beside it.
      if (!entry.is_object() || entry.contains("auth")) continue;
      // A missing key and a value that is not a string both count as empty.
      auto text_of = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string user = text_of("username");
      // User "u" with password "p" gives the Base64 of "u:p", "dTpw". Without a user name the
      // entry stays as it is.
      if (!user.empty()) entry["auth"] = rt::Base64Encode(user + ":" + text_of("password"));
    }
  }
  return doc.dump();
}

// Checks before the first sleep, so a condition that already holds returns at once. An empty error
// means success.
rt::Error waitFor(const rt::Scope& scope, std::chrono::milliseconds interval,
                  const Condition& condition) {
  while (true) {
    auto done = condition();
    if (!done) return done.error();
    if (*done) return {};
    if (rt::Error err = rt::Sleep(scope, interval)) return err;
  }
}

}  // namespace brelmoth::executor::kubernetes
