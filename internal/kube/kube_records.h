// Records of the Kubernetes API objects the runner creates, reads and deletes.
//
// Each record declares its JSON keys once, in wire order, through Fields() (internal/jsonrec):
// the same table writes a request body and reads a reply, so a key cannot be written and then
// lost on the way back. Records carry only the fields the runner uses; other keys of a reply
// are ignored. Member names follow the Kubernetes API's Go field names, keys its JSON names.
//
// Values on the wire that need a type of their own:
// - resource quantities are quantity::Quantity (written as their canonical text, read from a text
//   or a JSON number);
// - Secret data is raw bytes in Bytes (Base64 on the wire);
// - ports are IntOrString;
// - time stamps stay RFC 3339 texts (rt::ParseRFC3339 reads them);
// - parts the runner passes through without looking inside (probes, references of environment
//   variables) are JSON values kept as they came (jsonrec::ordered_json via `Json`, an opaque
//   holder so that this header stays free of the JSON library);
// - the pod spec and the records within it that a pod spec patch may give any field (containers,
//   their security contexts, mounts and resources) keep the keys they do not name in `Others`
//   (jsonrec::Rest) and write them back, so that a patched pod loses nothing on its way to the
//   API server. Volumes do not: a volume keeps only the sources named here, so that no source
//   the trust model cannot vet reaches the pod.
//
// Plain value types; no locking; copy freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonrec/record.h"
#include "internal/quantity/quantity.h"

namespace brelmoth::kube {

using jsonrec::Field;
using jsonrec::Has;
using jsonrec::OrderedMap;
using jsonrec::Rest;
using jsonrec::Slot;
using jsonrec::Unknown;
using quantity::Quantity;

using StringMap = OrderedMap<std::string>;
using ResourceList = OrderedMap<Quantity>;  // "cpu" -> 500m, "memory" -> 1Gi

// Bytes that travel as Base64 text (Secret data).
struct Bytes {
  // The decoded bytes, not the Base64 text: "aGk=" on the wire is "hi" here. The separate type
  // tells such a value from a plain string field.
  std::string raw;
  bool operator==(const Bytes&) const = default;
};

// A port given as a number or by name.
struct IntOrString {
  // Says which of `num` and `str` counts. A default-made value is the number 0.
  bool is_string = false;
  int64_t num = 0;
  std::string str;
  // The unused half stays 0 or empty because the comparison looks at all three members: Int(80) is
  // {false, 80, ""} and String("80") is {true, 0, "80"}, so the two differ. The braces fill the
  // members by position, so their order matters.
  static IntOrString Int(int64_t v) { return {false, v, {}}; }
  static IntOrString String(std::string s) { return {true, 0, std::move(s)}; }
  bool operator==(const IntOrString&) const = default;
};

// Any JSON value, kept as its compact text: the runner passes it through without reading it.
// The text is parsed again when the record is written; an empty text writes null.
struct Json {
  std::string text;
  // Compares texts, not JSON values: {"a":1,"b":2} and {"b":2,"a":1} are unequal here.
  bool operator==(const Json&) const = default;
};

// --- metadata ---------------------------------------------------------------------------------

struct OwnerReference {
  // With Kind, Name and UID it names the owner. The garbage collector goes by the UID too, so an
  // owner deleted and made again under the same name is not the same owner.
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<std::string> Name;
  Slot<std::string> UID;
  // At most one owner reference of an object may have this set to true.
  Slot<bool> Controller;
  // Matters when the owner is deleted with "Foreground" propagation: the owner then stays until
  // this dependent is gone.
  Slot<bool> BlockOwnerDeletion;
  // Static and constexpr, so the table is there at compile time and needs no object. A member
  // added above without an entry here is neither written nor read, and nothing reports it.
  static constexpr auto Fields() {
    using R = OwnerReference;
    // The tuple's type is deduced from its entries, so each Field keeps the type of the member it
    // points to; the entries' order is the order of the keys in the text.
    return std::tuple{Field{"apiVersion", &R::APIVersion},
                      Field{"kind", &R::Kind},
                      Field{"name", &R::Name},
                      Field{"uid", &R::UID},
                      Field{"controller", &R::Controller},
                      Field{"blockOwnerDeletion", &R::BlockOwnerDeletion}};
  }
};

// Metadata common to the top-level objects. On a create the caller gives names, labels,
// annotations, owners and finalizers; the UID, the versions and the time stamps are the server's
// to set.
struct ObjectMeta {
  Slot<std::string> Name;
  // Used when Name is empty: the server appends a random suffix, so "job-" may become "job-x7k2p".
  // The final name is known only from the reply.
  Slot<std::string> GenerateName;
  // Absent on cluster-wide objects such as namespaces.
  Slot<std::string> Namespace;
  // Unlike the name, never given to a second object, so it tells a recreated object from its
  // predecessor.
  Slot<std::string> UID;
  // An opaque text that changes with each stored change; test it for equality, not for order.
  Slot<std::string> ResourceVersion;
  Slot<std::string> CreationTimestamp;
  // Set by the server once a delete was accepted. The object can still be read after that, until
  // its grace period and finalizers are done, so being found does not mean it is staying.
  Slot<std::string> DeletionTimestamp;
  Slot<int64_t> DeletionGracePeriodSeconds;
  Slot<StringMap> Labels;
  Slot<StringMap> Annotations;
  Slot<std::vector<OwnerReference>> OwnerReferences;
  // While an entry is left, a deleted object is kept and only marked by DeletionTimestamp; whoever
  // owns an entry removes it.
  Slot<std::vector<std::string>> Finalizers;
  static constexpr auto Fields() {
    using R = ObjectMeta;
    return std::tuple{Field{"name", &R::Name},
                      Field{"generateName", &R::GenerateName},
                      Field{"namespace", &R::Namespace},
                      Field{"uid", &R::UID},
                      Field{"resourceVersion", &R::ResourceVersion},
                      Field{"creationTimestamp", &R::CreationTimestamp},
                      Field{"deletionTimestamp", &R::DeletionTimestamp},
                      Field{"deletionGracePeriodSeconds", &R::DeletionGracePeriodSeconds},
                      Field{"labels", &R::Labels},
                      Field{"annotations", &R::Annotations},
                      Field{"ownerReferences", &R::OwnerReferences},
                      Field{"finalizers", &R::Finalizers}};
  }
};

// Metadata of a list reply, and of a Status, in place of ObjectMeta.
struct ListMeta {
  Slot<std::string> ResourceVersion;
  // A non-empty token means that more pages follow; it is sent back as it came to get the next
  // one. Empty or absent marks the last page.
  Slot<std::string> Continue;
  static constexpr auto Fields() {
    return std::tuple{Field{"resourceVersion", &ListMeta::ResourceVersion},
                      Field{"continue", &ListMeta::Continue}};
  }
};

// One requirement of a label or node selector: key, operator ("In", "NotIn", "Exists", ...)
// and values.
struct SelectorRequirement {
  Slot<std::string> Key;
  Slot<std::string> Operator;
  // "In" and "NotIn" need at least one value, "Exists" and "DoesNotExist" none. The "Gt" and "Lt"
  // of node selectors take one value, an integer written as text.
  Slot<std::vector<std::string>> Values;
  static constexpr auto Fields() {
    using R = SelectorRequirement;
    return std::tuple{Field{"key", &R::Key}, Field{"operator", &R::Operator},
                      Field{"values", &R::Values}};
  }
  // LabelSelector and NodeSelectorTerm hold lists of this record and default their own comparison,
  // which relies on this one.
  bool operator==(const SelectorRequirement&) const = default;
};

// Selects objects by their labels; every entry of both members must hold. A selector with neither,
// {}, matches everything, whereas the meaning of an absent selector depends on the field it is
// missing from.
struct LabelSelector {
  // {"app": "x"} here means the same as a requirement with key "app", operator "In" and values
  // ["x"].
  Slot<StringMap> MatchLabels;
  Slot<std::vector<SelectorRequirement>> MatchExpressions;
  static constexpr auto Fields() {
    return std::tuple{Field{"matchLabels", &LabelSelector::MatchLabels},
                      Field{"matchExpressions", &LabelSelector::MatchExpressions}};
  }
  bool operator==(const LabelSelector&) const = default;
};

// Names an object without a namespace: it is looked up in that of the object which holds the
// reference, such as the pod for its image pull secrets.
struct LocalObjectReference {
  Slot<std::string> Name;
  static constexpr auto Fields() { return std::tuple{Field{"name", &LocalObjectReference::Name}}; }
};

// --- namespace --------------------------------------------------------------------------------

struct NamespaceStatus {
  // In a terminating namespace the server refuses new objects, though the namespace itself can
  // still be read.
  Slot<std::string> Phase;  // "Active", "Terminating"
  static constexpr auto Fields() { return std::tuple{Field{"phase", &NamespaceStatus::Phase}}; }
};

// The one object kind here that lives outside any namespace, so its Metadata.Namespace stays
// unset. Its spec has no member, so a reply's "spec" is ignored.
struct Namespace {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<NamespaceStatus> Status;
  static constexpr auto Fields() {
    using R = Namespace;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"status", &R::Status}};
  }
};

// --- pod spec ------------------------------------------------------------------------

struct EnvVar {
  Slot<std::string> Name;
  // May refer to variables defined earlier in the list as $(NAME), so the order of a container's
  // Env matters. When a name occurs twice, the later entry wins.
  Slot<std::string> Value;
  // A reference to a secret, config map or field, kept as JSON. The server refuses a variable that
  // has this and a non-empty Value.
  Slot<Json> ValueFrom;
  static constexpr auto Fields() {
    return std::tuple{Field{"name", &EnvVar::Name}, Field{"value", &EnvVar::Value},
                      Field{"valueFrom", &EnvVar::ValueFrom}};
  }
};

// A container's compute resources. When a resource has a limit but no request, the server takes
// the limit as the request: limits cpu=500m alone also reserves half a core.
struct ResourceRequirements {
  Slot<ResourceList> Limits;
  Slot<ResourceList> Requests;
  // Keys not named in the table are kept here and written back. Giving such a key its own member
  // moves it out of here, so code that looks for it in Others must change as well.
  Unknown Others;
  static constexpr auto Fields() {
    using R = ResourceRequirements;
    return std::tuple{Field{"limits", &R::Limits}, Field{"requests", &R::Requests},
                      Rest{&R::Others}};
  }
};

// Puts one of the pod's volumes into a container's file system.
struct VolumeMount {
  // Must equal the Name of an entry in PodSpec::Volumes; the server refuses a pod whose mount
  // names no volume.
  Slot<std::string> Name;
  Slot<bool> ReadOnly;
  Slot<std::string> MountPath;
  // A relative path inside the volume; empty mounts the volume's root. With "cache" here and
  // MountPath "/c", the volume's file cache/a appears as /c/a.
  Slot<std::string> SubPath;
  Unknown Others;
  static constexpr auto Fields() {
    using R = VolumeMount;
    return std::tuple{Field{"name", &R::Name}, Field{"readOnly", &R::ReadOnly},
                      Field{"mountPath", &R::MountPath}, Field{"subPath", &R::SubPath},
                      Rest{&R::Others}};
  }
};

// Linux capabilities added to or taken from the runtime's default set. Names go without the "CAP_"
// prefix, as "NET_ADMIN"; "ALL" stands for the whole set.
struct Capabilities {
  Slot<std::vector<std::string>> Add;
  Slot<std::vector<std::string>> Drop;
  static constexpr auto Fields() {
    return std::tuple{Field{"add", &Capabilities::Add}, Field{"drop", &Capabilities::Drop}};
  }
};

struct SeccompProfile {
  Slot<std::string> Type;  // "RuntimeDefault", "Unconfined", "Localhost"
  // A path below the node's seccomp profile directory. It must be given for type "Localhost" and
  // must be absent for the others.
  Slot<std::string> LocalhostProfile;
  static constexpr auto Fields() {
    return std::tuple{Field{"type", &SeccompProfile::Type},
                      Field{"localhostProfile", &SeccompProfile::LocalhostProfile}};
  }
};

// Settings of one container. Where PodSecurityContext has the same field, a value here wins: with
// RunAsUser 1000 on the pod and 0 here, this container runs as user 0.
struct SecurityContext {
  // The type is written with kube:: because the member takes the same name; unqualified, the name
  // would change its meaning within the struct, which compilers may reject.
  Slot<kube::Capabilities> Capabilities;
  // A privileged container has all capabilities and can reach the node's devices, so the lists in
  // Capabilities no longer confine it.
  Slot<bool> Privileged;
  Slot<int64_t> RunAsUser;
  Slot<int64_t> RunAsGroup;
  // Only a check: the kubelet refuses to start the container as user 0 but picks no other user
  // itself.
  Slot<bool> RunAsNonRoot;
  Slot<bool> ReadOnlyRootFilesystem;
  // False sets no_new_privs on the process, so a setuid program gains nothing. The server refuses
  // false together with Privileged or an added SYS_ADMIN.
  Slot<bool> AllowPrivilegeEscalation;
  Slot<kube::SeccompProfile> SeccompProfile;
  Unknown Others;
  static constexpr auto Fields() {
    using R = SecurityContext;
    return std::tuple{Field{"capabilities", &R::Capabilities},
                      Field{"privileged", &R::Privileged},
                      Field{"runAsUser", &R::RunAsUser},
                      Field{"runAsGroup", &R::RunAsGroup},
                      Field{"runAsNonRoot", &R::RunAsNonRoot},
                      Field{"readOnlyRootFilesystem", &R::ReadOnlyRootFilesystem},
                      Field{"allowPrivilegeEscalation", &R::AllowPrivilegeEscalation},
                      Field{"seccompProfile", &R::SeccompProfile},
                      Rest{&R::Others}};
  }
};

// Defaults for all of the pod's containers, and the group settings that exist only at pod level.
// Privileged and the capabilities have no place here: they belong to each container.
struct PodSecurityContext {
  Slot<int64_t> RunAsUser;
  Slot<int64_t> RunAsGroup;
  Slot<bool> RunAsNonRoot;
  // Extra groups given to the first process of each container, besides its primary group.
  Slot<std::vector<int64_t>> SupplementalGroups;
  // Volumes that support it are made group-owned by this ID, and each container's process gets it
  // as a further group, so that non-root users can write to them.
  Slot<int64_t> FSGroup;
  Slot<kube::SeccompProfile> SeccompProfile;
  static constexpr auto Fields() {
    using R = PodSecurityContext;
    return std::tuple{Field{"runAsUser", &R::RunAsUser},
                      Field{"runAsGroup", &R::RunAsGroup},
                      Field{"runAsNonRoot", &R::RunAsNonRoot},
                      Field{"supplementalGroups", &R::SupplementalGroups},
                      Field{"fsGroup", &R::FSGroup},
                      Field{"seccompProfile", &R::SeccompProfile}};
  }
};

// One container, used for a pod's init containers and its main containers alike. Names must be
// unique across both lists, as the statuses refer to them by name.
struct Container {
  Slot<std::string> Name;
  Slot<std::string> Image;
  // Replaces the image's ENTRYPOINT, while Args replaces its CMD. With this set and Args absent,
  // the image's CMD is not used either. Neither is run through a shell.
  Slot<std::vector<std::string>> Command;
  Slot<std::vector<std::string>> Args;
  Slot<std::string> WorkingDir;
  // Each entry is kept as its own JSON text, so its keys come through whole although no record
  // describes them.
  Slot<std::vector<Json>> Ports;
  Slot<std::vector<Json>> EnvFrom;  // removed by the runner's trust model
  Slot<std::vector<EnvVar>> Env;
  Slot<ResourceRequirements> Resources;
  Slot<std::vector<VolumeMount>> VolumeMounts;
  // This probe and the two after it are passed through unread. While a startup probe has not yet
  // succeeded, the kubelet runs neither of the other two.
  Slot<Json> LivenessProbe;
  Slot<Json> ReadinessProbe;
  Slot<Json> StartupProbe;
  Slot<Json> Lifecycle;
  // When absent, the server sets "Always" for an image tagged ":latest" or without a tag, and
  // "IfNotPresent" for another tag.
  Slot<std::string> ImagePullPolicy;
  Slot<kube::SecurityContext> SecurityContext;
  // Keeps the standard input of the container's main process open. It has no bearing on the input
  // of a command run with Exec, which comes from ExecOptions::Stdin.
  Slot<bool> Stdin;
  Slot<bool> TTY;
  Unknown Others;
  static constexpr auto Fields() {
    using R = Container;
    return std::tuple{Field{"name", &R::Name},
                      Field{"image", &R::Image},
                      Field{"command", &R::Command},
                      Field{"args", &R::Args},
                      Field{"workingDir", &R::WorkingDir},
                      Field{"ports", &R::Ports},
                      Field{"envFrom", &R::EnvFrom},
                      Field{"env", &R::Env},
                      Field{"resources", &R::Resources},
                      Field{"volumeMounts", &R::VolumeMounts},
                      Field{"livenessProbe", &R::LivenessProbe},
                      Field{"readinessProbe", &R::ReadinessProbe},
                      Field{"startupProbe", &R::StartupProbe},
                      Field{"lifecycle", &R::Lifecycle},
                      Field{"imagePullPolicy", &R::ImagePullPolicy},
                      Field{"securityContext", &R::SecurityContext},
                      Field{"stdin", &R::Stdin},
                      Field{"tty", &R::TTY},
                      Rest{&R::Others}};
  }
};

// A directory that starts empty and is deleted with the pod; it outlives restarts of single
// containers. Both keys are optional, so {} is a complete source.
struct EmptyDirVolumeSource {
  // "Memory" gives a tmpfs, whose files count towards the memory limits of the containers that
  // write them.
  Slot<std::string> Medium;  // "" or "Memory"
  // A pod that goes over this size is evicted, rather than its writes failing at the limit.
  Slot<Quantity> SizeLimit;
  static constexpr auto Fields() {
    return std::tuple{Field{"medium", &EmptyDirVolumeSource::Medium},
                      Field{"sizeLimit", &EmptyDirVolumeSource::SizeLimit}};
  }
};

// Refers to a claim; the claim itself is the record PersistentVolumeClaim further down.
struct PersistentVolumeClaimVolumeSource {
  // The claim must be in the pod's own namespace. A pod whose claim does not exist stays
  // unscheduled.
  Slot<std::string> ClaimName;
  // True makes every mount of this volume read-only, whatever the single VolumeMount says.
  Slot<bool> ReadOnly;
  static constexpr auto Fields() {
    using R = PersistentVolumeClaimVolumeSource;
    return std::tuple{Field{"claimName", &R::ClaimName}, Field{"readOnly", &R::ReadOnly}};
  }
};

// A path of the node's own file system, so its content depends on the node the pod lands on and
// outlives the pod.
struct HostPathVolumeSource {
  Slot<std::string> Path;
  // What must be found at Path before the mount, such as "Directory" or "File";
  // "DirectoryOrCreate" makes it if missing. Empty means that nothing is checked.
  Slot<std::string> Type;
  static constexpr auto Fields() {
    return std::tuple{Field{"path", &HostPathVolumeSource::Path},
                      Field{"type", &HostPathVolumeSource::Type}};
  }
};

// A volume with the sources the runner makes, must recognise to refuse or lets a pod spec patch
// give; any other source of a patched volume is dropped.
struct Volume {
  // What a VolumeMount's Name refers to. Of the sources below exactly one may be set; the server
  // refuses a volume with two.
  Slot<std::string> Name;
  Slot<HostPathVolumeSource> HostPath;
  Slot<EmptyDirVolumeSource> EmptyDir;
  Slot<PersistentVolumeClaimVolumeSource> PersistentVolumeClaim;
  // From here on the sources are carried as JSON text: code can see that one is present without
  // parsing it, but needs to parse the text to learn what it refers to.
  Slot<Json> Secret;
  Slot<Json> ConfigMap;
  Slot<Json> Projected;
  Slot<Json> DownwardAPI;
  Slot<Json> CSI;
  Slot<Json> Ephemeral;
  Slot<Json> NFS;
  static constexpr auto Fields() {
    using R = Volume;
    return std::tuple{Field{"name", &R::Name},
                      Field{"hostPath", &R::HostPath},
                      Field{"emptyDir", &R::EmptyDir},
                      Field{"persistentVolumeClaim", &R::PersistentVolumeClaim},
                      Field{"secret", &R::Secret},
                      Field{"configMap", &R::ConfigMap},
                      Field{"projected", &R::Projected},
                      Field{"downwardAPI", &R::DownwardAPI},
                      Field{"csi", &R::CSI},
                      Field{"ephemeral", &R::Ephemeral},
                      Field{"nfs", &R::NFS}};
  }
};

// --- affinity ---------------------------------------------------------------------------------
//
// Typed so that the configuration's check refuses a mistyped affinity; the keys of an API
// version newer than these records are kept (Rest) and passed on to the API server.

struct NodeSelectorTerm {
  // Conditions on a node's labels. All requirements of both members must hold at once; a term with
  // none matches no node, unlike an empty LabelSelector.
  Slot<std::vector<SelectorRequirement>> MatchExpressions;
  // Conditions on a node's fields instead of its labels; the API supports "metadata.name" as the
  // key.
  Slot<std::vector<SelectorRequirement>> MatchFields;
  Unknown Others;
  static constexpr auto Fields() {
    using R = NodeSelectorTerm;
    return std::tuple{Field{"matchExpressions", &R::MatchExpressions},
                      Field{"matchFields", &R::MatchFields}, Rest{&R::Others}};
  }
  bool operator==(const NodeSelectorTerm&) const = default;
};

// Joins its terms by "or", whereas the requirements within a term are joined by "and": the terms
// [zone=a, disk=ssd] and [zone=b] take an SSD node in a, or any node in b.
struct NodeSelector {
  Slot<std::vector<NodeSelectorTerm>> NodeSelectorTerms;
  Unknown Others;
  static constexpr auto Fields() {
    return std::tuple{Field{"nodeSelectorTerms", &NodeSelector::NodeSelectorTerms},
                      Rest{&NodeSelector::Others}};
  }
  bool operator==(const NodeSelector&) const = default;
};

// A wish rather than a condition: a node that fits no such term can still be chosen.
struct PreferredSchedulingTerm {
  // From 1 to 100. The scheduler adds up the weights of the terms a node matches: terms of 80 and
  // 20 give 100 to a node that matches both and 20 to one that matches only the second.
  Slot<int32_t> Weight;
  Slot<NodeSelectorTerm> Preference;
  Unknown Others;
  static constexpr auto Fields() {
    using R = PreferredSchedulingTerm;
    return std::tuple{Field{"weight", &R::Weight}, Field{"preference", &R::Preference},
                      Rest{&R::Others}};
  }
  bool operator==(const PreferredSchedulingTerm&) const = default;
};

// Which nodes a pod may or should run on. PodSpec::NodeSelector applies as well, so a node must
// satisfy both.
struct NodeAffinity {
  // Checked when the pod is placed. As the key's second half says, a pod that already runs stays
  // when its node's labels change.
  Slot<NodeSelector> Required;
  Slot<std::vector<PreferredSchedulingTerm>> Preferred;
  // Catches keys other than the two long ones below, which the short member names Required and
  // Preferred stand for.
  Unknown Others;
  static constexpr auto Fields() {
    using R = NodeAffinity;
    return std::tuple{Field{"requiredDuringSchedulingIgnoredDuringExecution", &R::Required},
                      Field{"preferredDuringSchedulingIgnoredDuringExecution", &R::Preferred},
                      Rest{&R::Others}};
  }
  bool operator==(const NodeAffinity&) const = default;
};

// Describes a group of pods and how near to them is meant. It is used bare in the required list
// and inside WeightedPodAffinityTerm in the preferred one.
struct PodAffinityTerm {
  Slot<kube::LabelSelector> LabelSelector;
  // Added to the namespaces that NamespaceSelector finds. With both absent the pod's own namespace
  // is searched; an empty selector {} searches all of them.
  Slot<std::vector<std::string>> Namespaces;
  // A node label; nodes with the same value count as one place. With "kubernetes.io/hostname" that
  // is a single node, with "topology.kubernetes.io/zone" a whole zone. It may not be empty.
  Slot<std::string> TopologyKey;
  Slot<kube::LabelSelector> NamespaceSelector;
  // Label keys whose values are taken from the pod being placed: "rev" on a pod with rev=3 narrows
  // LabelSelector to pods with rev=3. The mismatch list excludes those values instead.
  Slot<std::vector<std::string>> MatchLabelKeys;
  Slot<std::vector<std::string>> MismatchLabelKeys;
  Unknown Others;
  static constexpr auto Fields() {
    using R = PodAffinityTerm;
    return std::tuple{Field{"labelSelector", &R::LabelSelector},
                      Field{"namespaces", &R::Namespaces},
                      Field{"topologyKey", &R::TopologyKey},
                      Field{"namespaceSelector", &R::NamespaceSelector},
                      Field{"matchLabelKeys", &R::MatchLabelKeys},
                      Field{"mismatchLabelKeys", &R::MismatchLabelKeys},
                      Rest{&R::Others}};
  }
  bool operator==(const PodAffinityTerm&) const = default;
};

// The term sits one level down under "podAffinityTerm", while PreferredSchedulingTerm uses
// "preference"; the weights again run from 1 to 100.
struct WeightedPodAffinityTerm {
  Slot<int32_t> Weight;
  Slot<PodAffinityTerm> Term;
  Unknown Others;
  static constexpr auto Fields() {
    using R = WeightedPodAffinityTerm;
    return std::tuple{Field{"weight", &R::Weight}, Field{"podAffinityTerm", &R::Term},
                      Rest{&R::Others}};
  }
  bool operator==(const WeightedPodAffinityTerm&) const = default;
};

// Pod affinity and pod anti-affinity alike.
struct PodAffinity {
  // All entries must hold together, unlike a NodeSelector's terms, of which one is enough. Under
  // anti-affinity an entry holds when no matching pod is in the same place.
  Slot<std::vector<PodAffinityTerm>> Required;
  Slot<std::vector<WeightedPodAffinityTerm>> Preferred;
  Unknown Others;
  static constexpr auto Fields() {
    using R = PodAffinity;
    return std::tuple{Field{"requiredDuringSchedulingIgnoredDuringExecution", &R::Required},
                      Field{"preferredDuringSchedulingIgnoredDuringExecution", &R::Preferred},
                      Rest{&R::Others}};
  }
  bool operator==(const PodAffinity&) const = default;
};

// The three parts are independent and a node must meet the required rules of each. They are typed
// down to the single requirement, so a comparison goes by fields and not by JSON text.
struct Affinity {
  Slot<kube::NodeAffinity> NodeAffinity;
  Slot<kube::PodAffinity> PodAffinity;
  // Has the same type as PodAffinity; only the key it stands under turns the rules from "near" to
  // "away from".
  Slot<kube::PodAffinity> PodAntiAffinity;
  Unknown Others;
  static constexpr auto Fields() {
    using R = Affinity;
    return std::tuple{Field{"nodeAffinity", &R::NodeAffinity},
                      Field{"podAffinity", &R::PodAffinity},
                      Field{"podAntiAffinity", &R::PodAntiAffinity}, Rest{&R::Others}};
  }
  bool operator==(const Affinity&) const = default;
};

// Lets a pod onto nodes whose taint it matches. It only permits; it does not draw the pod to such
// nodes, which takes affinity or a node selector.
struct Toleration {
  // May be empty only with the operator "Exists", and then every taint is tolerated.
  Slot<std::string> Key;
  // Absent means "Equal", which compares Value; "Exists" takes any value and wants Value empty.
  Slot<std::string> Operator;  // "Exists", "Equal"
  Slot<std::string> Value;
  // Absent or empty covers all effects of the matching taint.
  Slot<std::string> Effect;
  // Applies to the effect "NoExecute": how long the pod stays after the taint appears. Absent
  // means for ever, while 0 means that it is evicted at once, so the two must not be confused.
  Slot<int64_t> TolerationSeconds;
  static constexpr auto Fields() {
    using R = Toleration;
    return std::tuple{Field{"key", &R::Key}, Field{"operator", &R::Operator},
                      Field{"value", &R::Value}, Field{"effect", &R::Effect},
                      Field{"tolerationSeconds", &R::TolerationSeconds}};
  }
};

// Becomes an entry of the /etc/hosts file in the pod's containers, one address with all its names.
struct HostAlias {
  Slot<std::string> IP;
  Slot<std::vector<std::string>> Hostnames;
  static constexpr auto Fields() {
    return std::tuple{Field{"ip", &HostAlias::IP}, Field{"hostnames", &HostAlias::Hostnames}};
  }
};

// What a pod is to run and where. Most of it is fixed once the pod exists, so a change usually
// means a new pod. Fields() names each typed key once and Rest keeps the others.
struct PodSpec {
  Slot<std::vector<Volume>> Volumes;
  // Run one after another in list order, each to its successful end before the next starts and
  // before the main containers do, so the order carries meaning.
  Slot<std::vector<Container>> InitContainers;
  Slot<std::vector<Container>> Containers;
  // Absent means "Always", which also restarts a container that ended with exit code 0; a pod
  // meant to run once needs "Never" or "OnFailure".
  Slot<std::string> RestartPolicy;
  // The time between the signal to stop and the kill; 30 seconds when absent.
  // DeleteOptions::GracePeriodSeconds overrides it for one delete.
  Slot<int64_t> TerminationGracePeriodSeconds;
  // Counted from the pod's start, not its creation. Past it the pod is killed and its phase
  // becomes "Failed" with the reason "DeadlineExceeded".
  Slot<int64_t> ActiveDeadlineSeconds;
  Slot<std::string> DNSPolicy;
  // A plain map of node labels that must all be present. It shares only its name with the record
  // NodeSelector, which belongs to NodeAffinity.
  Slot<StringMap> NodeSelector;
  Slot<std::string> ServiceAccountName;
  // Wins over the field of the same name on the ServiceAccount. With both absent the token is
  // mounted.
  Slot<bool> AutomountServiceAccountToken;
  // Filled in by the scheduler. A caller that sets it bypasses the scheduler, and with it the
  // checks made there.
  Slot<std::string> NodeName;
  // This and the next two put the pod into the node's own network, process and IPC namespaces in
  // place of ones of its own.
  Slot<bool> HostNetwork;
  Slot<bool> HostPID;
  Slot<bool> HostIPC;
  // Lets the pod's containers see each other's processes; the server refuses it together with
  // HostPID.
  Slot<bool> ShareProcessNamespace;
  Slot<PodSecurityContext> SecurityContext;
  // Names secrets in the pod's namespace that hold registry credentials.
  Slot<std::vector<LocalObjectReference>> ImagePullSecrets;
  Slot<std::string> Hostname;
  Slot<std::string> Subdomain;
  Slot<kube::Affinity> Affinity;
  Slot<std::string> SchedulerName;
  Slot<std::vector<Toleration>> Tolerations;
  Slot<std::vector<HostAlias>> HostAliases;
  Slot<std::string> PriorityClassName;
  // Adds to what DNSPolicy sets up. With the policy "None" it is the sole source and must name at
  // least one server.
  Slot<Json> DNSConfig;
  Slot<std::string> RuntimeClassName;
  // Absent counts as true: the containers then get environment variables for each service of the
  // namespace. Only an explicit false turns that off.
  Slot<bool> EnableServiceLinks;
  Slot<std::vector<Json>> TopologySpreadConstraints;
  // False gives the pod a user namespace of its own, so that root inside it is an unprivileged
  // user on the node; absent or true keeps the node's.
  Slot<bool> HostUsers;
  Unknown Others;
  static constexpr auto Fields() {
    using R = PodSpec;
    return std::tuple{Field{"volumes", &R::Volumes},
                      Field{"initContainers", &R::InitContainers},
                      Field{"containers", &R::Containers},
                      Field{"restartPolicy", &R::RestartPolicy},
                      Field{"terminationGracePeriodSeconds", &R::TerminationGracePeriodSeconds},
                      Field{"activeDeadlineSeconds", &R::ActiveDeadlineSeconds},
                      Field{"dnsPolicy", &R::DNSPolicy},
                      Field{"nodeSelector", &R::NodeSelector},
                      Field{"serviceAccountName", &R::ServiceAccountName},
                      Field{"automountServiceAccountToken", &R::AutomountServiceAccountToken},
                      Field{"nodeName", &R::NodeName},
                      Field{"hostNetwork", &R::HostNetwork},
                      Field{"hostPID", &R::HostPID},
                      Field{"hostIPC", &R::HostIPC},
                      Field{"shareProcessNamespace", &R::ShareProcessNamespace},
                      Field{"securityContext", &R::SecurityContext},
                      Field{"imagePullSecrets", &R::ImagePullSecrets},
                      Field{"hostname", &R::Hostname},
                      Field{"subdomain", &R::Subdomain},
                      Field{"affinity", &R::Affinity},
                      Field{"schedulerName", &R::SchedulerName},
                      Field{"tolerations", &R::Tolerations},
                      Field{"hostAliases", &R::HostAliases},
                      Field{"priorityClassName", &R::PriorityClassName},
                      Field{"dnsConfig", &R::DNSConfig},
                      Field{"runtimeClassName", &R::RuntimeClassName},
                      Field{"enableServiceLinks", &R::EnableServiceLinks},
                      Field{"topologySpreadConstraints", &R::TopologySpreadConstraints},
                      Field{"hostUsers", &R::HostUsers},
                      Rest{&R::Others}};
  }
};

// --- pod status -------------------------------------------------------------------------------

struct ContainerStateWaiting {
  // A short word such as "ContainerCreating" or "ImagePullBackOff". It is what tells an ordinary
  // start from one that is stuck, as both count as waiting.
  Slot<std::string> Reason;
  Slot<std::string> Message;
  static constexpr auto Fields() {
    return std::tuple{Field{"reason", &ContainerStateWaiting::Reason},
                      Field{"message", &ContainerStateWaiting::Message}};
  }
};

// Holds only the start time; a container that is running need not be ready yet, which
// ContainerStatus::Ready tells.
struct ContainerStateRunning {
  Slot<std::string> StartedAt;
  static constexpr auto Fields() {
    return std::tuple{Field{"startedAt", &ContainerStateRunning::StartedAt}};
  }
};

struct ContainerStateTerminated {
  // 0 is success. A process killed by a signal usually shows 128 plus its number: 137 is 128 + 9,
  // SIGKILL.
  Slot<int32_t> ExitCode;
  Slot<int32_t> Signal;
  // For example "Completed", "Error" or "OOMKilled"; the last explains a 137 that the exit code
  // alone does not.
  Slot<std::string> Reason;
  Slot<std::string> Message;
  Slot<std::string> StartedAt;
  Slot<std::string> FinishedAt;
  static constexpr auto Fields() {
    using R = ContainerStateTerminated;
    return std::tuple{Field{"exitCode", &R::ExitCode},   Field{"signal", &R::Signal},
                      Field{"reason", &R::Reason},       Field{"message", &R::Message},
                      Field{"startedAt", &R::StartedAt}, Field{"finishedAt", &R::FinishedAt}};
  }
};

// A choice of three written as three keys, of which at most one is set. With none set the
// container counts as waiting.
struct ContainerState {
  Slot<ContainerStateWaiting> Waiting;
  Slot<ContainerStateRunning> Running;
  Slot<ContainerStateTerminated> Terminated;
  static constexpr auto Fields() {
    return std::tuple{Field{"waiting", &ContainerState::Waiting},
                      Field{"running", &ContainerState::Running},
                      Field{"terminated", &ContainerState::Terminated}};
  }
};

// What the kubelet reports about one container of a pod.
struct ContainerStatus {
  // Equals Container::Name. Match the entries of the status lists with the spec by this name, not
  // by position.
  Slot<std::string> Name;
  Slot<ContainerState> State;
  // How the previous run ended. After a restart State already describes the new run, so the exit
  // code of a crash is found here.
  Slot<ContainerState> LastState;
  Slot<bool> Ready;
  Slot<int32_t> RestartCount;
  Slot<std::string> Image;
  // Identifies the image that was really pulled, usually by digest, whereas Image is a name that
  // may point elsewhere later.
  Slot<std::string> ImageID;
  Slot<std::string> ContainerID;
  // True once the startup probe has succeeded, or once the container runs if it has none; Ready
  // depends on the readiness probe as well.
  Slot<bool> Started;
  static constexpr auto Fields() {
    using R = ContainerStatus;
    return std::tuple{Field{"name", &R::Name},
                      Field{"state", &R::State},
                      Field{"lastState", &R::LastState},
                      Field{"ready", &R::Ready},
                      Field{"restartCount", &R::RestartCount},
                      Field{"image", &R::Image},
                      Field{"imageID", &R::ImageID},
                      Field{"containerID", &R::ContainerID},
                      Field{"started", &R::Started}};
  }
};

// One yes-or-no fact about the pod. Look a condition up by Type, since the list's order has no
// meaning.
struct PodCondition {
  Slot<std::string> Type;    // "PodScheduled", "Initialized", "ContainersReady", "Ready"
  // A text with three values, not a bool: "Unknown" must not be read as "False".
  Slot<std::string> Status;  // "True", "False", "Unknown"
  Slot<std::string> LastTransitionTime;
  // Explains a "False": a pod that fits no node has PodScheduled "False" with the reason
  // "Unschedulable".
  Slot<std::string> Reason;
  Slot<std::string> Message;
  static constexpr auto Fields() {
    using R = PodCondition;
    return std::tuple{Field{"type", &R::Type}, Field{"status", &R::Status},
                      Field{"lastTransitionTime", &R::LastTransitionTime},
                      Field{"reason", &R::Reason}, Field{"message", &R::Message}};
  }
};

// The observed side of a pod, written by the cluster and not by whoever creates the pod.
struct PodStatus {
  // A coarse summary: "Pending" also covers the pulling of images, and "Running" holds while a
  // container is restarting. The container statuses give the detail.
  Slot<std::string> Phase;  // "Pending", "Running", "Succeeded", "Failed", "Unknown"
  Slot<std::vector<PodCondition>> Conditions;
  Slot<std::string> Message;
  // Set for causes that concern the whole pod, such as "Evicted"; the reason a single container
  // ended is in its own status.
  Slot<std::string> Reason;
  Slot<std::string> HostIP;
  // Empty until the pod has been given an address.
  Slot<std::string> PodIP;
  Slot<std::string> StartTime;
  // Kept apart from the main containers' statuses, so code that looks for a failed start has to go
  // through both lists.
  Slot<std::vector<ContainerStatus>> InitContainerStatuses;
  Slot<std::vector<ContainerStatus>> ContainerStatuses;
  static constexpr auto Fields() {
    using R = PodStatus;
    return std::tuple{Field{"phase", &R::Phase},
                      Field{"conditions", &R::Conditions},
                      Field{"message", &R::Message},
                      Field{"reason", &R::Reason},
                      Field{"hostIP", &R::HostIP},
                      Field{"podIP", &R::PodIP},
                      Field{"startTime", &R::StartTime},
                      Field{"initContainerStatuses", &R::InitContainerStatuses},
                      Field{"containerStatuses", &R::ContainerStatuses}};
  }
};

// Spec is what was asked for and Status what is so. Right after a create the status holds little
// more than the phase "Pending".
struct Pod {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<PodSpec> Spec;
  Slot<PodStatus> Status;
  static constexpr auto Fields() {
    using R = Pod;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec},
                      Field{"status", &R::Status}};
  }
};

// --- secrets, service accounts ----------------------------------------------------------------

struct Secret {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<std::string> Type;  // "kubernetes.io/dockerconfigjson", "Opaque"
  // Keys with raw bytes, encoded as Base64 on writing and decoded on reading; do not encode a
  // value beforehand, or it is encoded twice.
  Slot<OrderedMap<Bytes>> Data;
  // Plain text for writing only: the server merges it into the data, where it wins over an equal
  // key, and never sends it back. StringData {"a": "x"} is read again as Data {"a": "x"}.
  Slot<StringMap> StringData;
  static constexpr auto Fields() {
    using R = Secret;
    return std::tuple{Field{"apiVersion", &R::APIVersion},
                      Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata},
                      Field{"type", &R::Type},
                      Field{"data", &R::Data},
                      Field{"stringData", &R::StringData}};
  }
};

// An identity for pods, named by PodSpec::ServiceAccountName.
struct ServiceAccount {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  // The default for pods that use this account; a pod's own setting takes precedence.
  Slot<bool> AutomountServiceAccountToken;
  static constexpr auto Fields() {
    using R = ServiceAccount;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata},
                      Field{"automountServiceAccountToken", &R::AutomountServiceAccountToken}};
  }
};

// --- events -----------------------------------------------------------------------------------

struct ObjectReference {
  // Points to the object an event is about. Kind and APIVersion are needed next to the name, since
  // a pod and a secret may share one.
  Slot<std::string> Kind;
  Slot<std::string> Namespace;
  Slot<std::string> Name;
  // Tells the events of this object from those of an earlier one with the same name, which can
  // still be listed after that one is gone.
  Slot<std::string> UID;
  Slot<std::string> APIVersion;
  // Narrows the reference to a part of the object, as in "spec.containers{main}" for one container
  // of a pod.
  Slot<std::string> FieldPath;
  static constexpr auto Fields() {
    using R = ObjectReference;
    return std::tuple{Field{"kind", &R::Kind},
                      Field{"namespace", &R::Namespace},
                      Field{"name", &R::Name},
                      Field{"uid", &R::UID},
                      Field{"apiVersion", &R::APIVersion},
                      Field{"fieldPath", &R::FieldPath}};
  }
};

// Who reported the event: a component such as "kubelet" and, where it applies, the node it runs
// on.
struct EventSource {
  Slot<std::string> Component;
  Slot<std::string> Host;
  static constexpr auto Fields() {
    return std::tuple{Field{"component", &EventSource::Component},
                      Field{"host", &EventSource::Host}};
  }
};

// A core/v1 event. The runner orders events by LastTimestamp, then EventTime, then the
// creation time of their metadata.
struct Event {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  // ListOptions::FieldSelector can filter by its fields, as in "involvedObject.name=x", so that
  // the server sends only the events of one object.
  Slot<ObjectReference> InvolvedObject;
  Slot<std::string> Reason;
  Slot<std::string> Message;
  Slot<EventSource> Source;
  Slot<std::string> FirstTimestamp;
  // Moves forward each time the same event is counted again, while FirstTimestamp stays. Events
  // written through the newer events API may leave it null and carry EventTime, which is why an
  // order by this field alone is not enough.
  Slot<std::string> LastTimestamp;
  // How often the event was seen: a count of 5 is one record standing for five occurrences.
  Slot<int32_t> Count;
  Slot<std::string> Type;       // "Normal", "Warning"
  Slot<std::string> EventTime;  // micro-time text
  static constexpr auto Fields() {
    using R = Event;
    return std::tuple{Field{"apiVersion", &R::APIVersion},
                      Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata},
                      Field{"involvedObject", &R::InvolvedObject},
                      Field{"reason", &R::Reason},
                      Field{"message", &R::Message},
                      Field{"source", &R::Source},
                      Field{"firstTimestamp", &R::FirstTimestamp},
                      Field{"lastTimestamp", &R::LastTimestamp},
                      Field{"count", &R::Count},
                      Field{"type", &R::Type},
                      Field{"eventTime", &R::EventTime}};
  }
};

// --- network policies -------------------------------------------------------------------------

struct IPBlock {
  Slot<std::string> CIDR;
  Slot<std::vector<std::string>> Except;
  static constexpr auto Fields() {
    return std::tuple{Field{"cidr", &IPBlock::CIDR}, Field{"except", &IPBlock::Except}};
  }
};

// One source or destination of a rule. Both selectors in one peer must hold together; put into two
// peers, either is enough. IPBlock may not be combined with a selector.
struct NetworkPolicyPeer {
  // Without NamespaceSelector it looks only at pods in the policy's own namespace.
  Slot<LabelSelector> PodSelector;
  // Alone it allows all pods of the namespaces it matches; {} matches every namespace.
  Slot<LabelSelector> NamespaceSelector;
  Slot<kube::IPBlock> IPBlock;
  static constexpr auto Fields() {
    using R = NetworkPolicyPeer;
    return std::tuple{Field{"podSelector", &R::PodSelector},
                      Field{"namespaceSelector", &R::NamespaceSelector},
                      Field{"ipBlock", &R::IPBlock}};
  }
};

struct NetworkPolicyPort {
  // Absent means "TCP", so a rule for DNS over UDP must name "UDP".
  Slot<std::string> Protocol;  // "TCP", "UDP", "SCTP"
  // Absent allows all ports of the protocol. A name is looked up among the port names of the pod's
  // containers.
  Slot<IntOrString> Port;
  // Makes a range from Port to this one, both included: 8000 and 8010 are eleven ports. It needs a
  // numeric Port that is not larger.
  Slot<int32_t> EndPort;
  static constexpr auto Fields() {
    using R = NetworkPolicyPort;
    return std::tuple{Field{"protocol", &R::Protocol}, Field{"port", &R::Port},
                      Field{"endPort", &R::EndPort}};
  }
};

// Traffic passes when it fits one of the ports and one of the sources. An empty or absent list
// does not narrow that side, so the rule {} allows everything.
struct NetworkPolicyIngressRule {
  Slot<std::vector<NetworkPolicyPort>> Ports;
  Slot<std::vector<NetworkPolicyPeer>> From;
  static constexpr auto Fields() {
    return std::tuple{Field{"ports", &NetworkPolicyIngressRule::Ports},
                      Field{"from", &NetworkPolicyIngressRule::From}};
  }
};

// The same for outgoing traffic, with the destinations under "to". Name lookups are such traffic
// too: a policy that restricts egress must allow port 53 if names are to resolve.
struct NetworkPolicyEgressRule {
  Slot<std::vector<NetworkPolicyPort>> Ports;
  Slot<std::vector<NetworkPolicyPeer>> To;
  static constexpr auto Fields() {
    return std::tuple{Field{"ports", &NetworkPolicyEgressRule::Ports},
                      Field{"to", &NetworkPolicyEgressRule::To}};
  }
};

struct NetworkPolicySpec {
  Slot<LabelSelector> PodSelector;  // {} selects every pod of the namespace
  // No rule at all means that nothing is allowed in, quite unlike a list with one empty rule,
  // which allows everything in.
  Slot<std::vector<NetworkPolicyIngressRule>> Ingress;
  Slot<std::vector<NetworkPolicyEgressRule>> Egress;
  // Says which directions the policy restricts. When absent, "Ingress" is assumed, and "Egress"
  // only if there are egress rules; so a policy that blocks all outgoing traffic must list
  // "Egress" here.
  Slot<std::vector<std::string>> PolicyTypes;  // "Ingress", "Egress"
  static constexpr auto Fields() {
    using R = NetworkPolicySpec;
    return std::tuple{Field{"podSelector", &R::PodSelector}, Field{"ingress", &R::Ingress},
                      Field{"egress", &R::Egress}, Field{"policyTypes", &R::PolicyTypes}};
  }
};

// Policies add up: traffic passes when any policy that selects the pod allows it, so a further
// policy cannot take away what another one grants.
struct NetworkPolicy {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<NetworkPolicySpec> Spec;
  static constexpr auto Fields() {
    using R = NetworkPolicy;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec}};
  }
};

// --- quotas and limits ------------------------------------------------------------------------

struct ResourceQuotaSpec {
  // The most the whole namespace may use, checked as objects are created. With "pods" at 2 and two
  // pods present, a third is refused as "Forbidden". A quota on "limits.cpu" also requires each
  // new pod to state that limit.
  Slot<ResourceList> Hard;  // "pods" -> 2, "limits.cpu" -> 2
  static constexpr auto Fields() { return std::tuple{Field{"hard", &ResourceQuotaSpec::Hard}}; }
};

// What is left is Hard minus Used for the same key: "pods" with 2 and 1 leaves room for one more.
struct ResourceQuotaStatus {
  // The limits as the quota controller last took them over; just after a change they may still
  // differ from those in the spec.
  Slot<ResourceList> Hard;
  Slot<ResourceList> Used;
  static constexpr auto Fields() {
    return std::tuple{Field{"hard", &ResourceQuotaStatus::Hard},
                      Field{"used", &ResourceQuotaStatus::Used}};
  }
};

struct ResourceQuota {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<ResourceQuotaSpec> Spec;
  Slot<ResourceQuotaStatus> Status;
  static constexpr auto Fields() {
    using R = ResourceQuota;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec},
                      Field{"status", &R::Status}};
  }
};

// Bounds and defaults for one type of object. Max and Min are checked for each object by itself,
// whereas a ResourceQuota counts the sum over the namespace.
struct LimitRangeItem {
  Slot<std::string> Type;  // "Container", "Pod", "PersistentVolumeClaim"
  Slot<ResourceList> Max;
  Slot<ResourceList> Min;
  // The limit given to a container that states none, while DefaultRequest does the same for the
  // request. Because of these a created pod can come back with resources its author never wrote.
  Slot<ResourceList> Default;
  Slot<ResourceList> DefaultRequest;
  static constexpr auto Fields() {
    using R = LimitRangeItem;
    return std::tuple{Field{"type", &R::Type}, Field{"max", &R::Max}, Field{"min", &R::Min},
                      Field{"default", &R::Default}, Field{"defaultRequest", &R::DefaultRequest}};
  }
};

struct LimitRangeSpec {
  Slot<std::vector<LimitRangeItem>> Limits;
  static constexpr auto Fields() { return std::tuple{Field{"limits", &LimitRangeSpec::Limits}}; }
};

// Applied when an object is admitted, so pods that already exist keep their values after a change.
struct LimitRange {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<LimitRangeSpec> Spec;
  static constexpr auto Fields() {
    using R = LimitRange;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec}};
  }
};

// --- persistent volume claims -----------------------------------------------------------------

struct VolumeResourceRequirements {
  // Separate from a container's ResourceRequirements: this one has no Rest, and "storage" is the
  // resource that counts.
  Slot<ResourceList> Limits;
  Slot<ResourceList> Requests;  // "storage" -> 10Gi
  static constexpr auto Fields() {
    return std::tuple{Field{"limits", &VolumeResourceRequirements::Limits},
                      Field{"requests", &VolumeResourceRequirements::Requests}};
  }
};

struct PersistentVolumeClaimSpec {
  Slot<std::vector<std::string>> AccessModes;  // "ReadWriteOnce", "ReadWriteMany", …
  Slot<VolumeResourceRequirements> Resources;
  // Binds the claim to one particular volume; absent leaves the choice to the cluster, which fills
  // the name in later.
  Slot<std::string> VolumeName;
  // Absent and empty differ: absent takes the cluster's default class, while "" asks for a volume
  // without a class and so turns dynamic provisioning off.
  Slot<std::string> StorageClassName;
  // "Filesystem" when absent; "Block" gives the pod a raw device instead of a mounted directory.
  Slot<std::string> VolumeMode;
  static constexpr auto Fields() {
    using R = PersistentVolumeClaimSpec;
    return std::tuple{Field{"accessModes", &R::AccessModes}, Field{"resources", &R::Resources},
                      Field{"volumeName", &R::VolumeName},
                      Field{"storageClassName", &R::StorageClassName},
                      Field{"volumeMode", &R::VolumeMode}};
  }
};

struct PersistentVolumeClaimStatus {
  // A claim may rightly stay "Pending" until a pod uses it, when its storage class waits for the
  // first consumer; waiting for "Bound" before creating the pod would then never end.
  Slot<std::string> Phase;  // "Pending", "Bound", "Lost"
  static constexpr auto Fields() {
    return std::tuple{Field{"phase", &PersistentVolumeClaimStatus::Phase}};
  }
};

// Lives apart from the pods that use it and is not deleted along with them, unless an owner
// reference ties it to one.
struct PersistentVolumeClaim {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<PersistentVolumeClaimSpec> Spec;
  Slot<PersistentVolumeClaimStatus> Status;
  static constexpr auto Fields() {
    using R = PersistentVolumeClaim;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec},
                      Field{"status", &R::Status}};
  }
};

// --- access reviews, version, status ----------------------------------------------------------

struct ResourceAttributes {
  Slot<std::string> Namespace;  // absent: asked for the whole cluster
  // The API's verb, as "get", "list" or "create", not an HTTP method.
  Slot<std::string> Verb;
  Slot<std::string> Group;  // "" for the core group
  Slot<std::string> Version;
  Slot<std::string> Resource;
  // Kept apart from Resource: the right to run commands is asked for as verb "create", resource
  // "pods" and subresource "exec", not as a resource "pods/exec".
  Slot<std::string> Subresource;
  // Absent or empty asks about all objects of the resource, which a right granted for one name
  // alone does not satisfy.
  Slot<std::string> Name;
  static constexpr auto Fields() {
    using R = ResourceAttributes;
    return std::tuple{Field{"namespace", &R::Namespace},
                      Field{"verb", &R::Verb},
                      Field{"group", &R::Group},
                      Field{"version", &R::Version},
                      Field{"resource", &R::Resource},
                      Field{"subresource", &R::Subresource},
                      Field{"name", &R::Name}};
  }
};

struct SelfSubjectAccessReviewSpec {
  Slot<kube::ResourceAttributes> ResourceAttributes;
  static constexpr auto Fields() {
    return std::tuple{
        Field{"resourceAttributes", &SelfSubjectAccessReviewSpec::ResourceAttributes}};
  }
};

struct SubjectAccessReviewStatus {
  // The answer to go by: anything but true means that the right is missing.
  Slot<bool> Allowed;
  // True only for an explicit refusal. With both this and Allowed false no authorizer had an
  // opinion, and a request would be refused all the same.
  Slot<bool> Denied;
  Slot<std::string> Reason;
  // A problem met while evaluating, such as a missing role. It can come along with Allowed true
  // and does not overrule it.
  Slot<std::string> EvaluationError;
  static constexpr auto Fields() {
    using R = SubjectAccessReviewStatus;
    return std::tuple{Field{"allowed", &R::Allowed}, Field{"denied", &R::Denied},
                      Field{"reason", &R::Reason}, Field{"evaluationError", &R::EvaluationError}};
  }
};

// A question in the form of an object: it is sent with a create, nothing is stored, and the reply
// is the same record with Status filled in.
struct SelfSubjectAccessReview {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ObjectMeta> Metadata;
  Slot<SelfSubjectAccessReviewSpec> Spec;
  Slot<SubjectAccessReviewStatus> Status;
  static constexpr auto Fields() {
    using R = SelfSubjectAccessReview;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"spec", &R::Spec},
                      Field{"status", &R::Status}};
  }
};

// The reply of GET /version.
struct VersionInfo {
  // Major and Minor are texts, and some providers append a sign, as in "27+", so they cannot
  // simply be taken for integers.
  Slot<std::string> Major;
  Slot<std::string> Minor;
  Slot<std::string> GitVersion;  // "v1.30.2": the server's version text
  Slot<std::string> GitCommit;
  Slot<std::string> BuildDate;
  Slot<std::string> GoVersion;
  Slot<std::string> Platform;
  static constexpr auto Fields() {
    using R = VersionInfo;
    return std::tuple{Field{"major", &R::Major},           Field{"minor", &R::Minor},
                      Field{"gitVersion", &R::GitVersion}, Field{"gitCommit", &R::GitCommit},
                      Field{"buildDate", &R::BuildDate},   Field{"goVersion", &R::GoVersion},
                      Field{"platform", &R::Platform}};
  }
};

struct StatusCause {
  Slot<std::string> Reason;
  // Free text even where it holds a number: an exit code comes as "3" with the reason "ExitCode"
  // and has to be parsed, which fails for a text such as "x".
  Slot<std::string> Message;
  Slot<std::string> FieldPath;  // "field"
  static constexpr auto Fields() {
    return std::tuple{Field{"reason", &StatusCause::Reason},
                      Field{"message", &StatusCause::Message},
                      Field{"field", &StatusCause::FieldPath}};
  }
};

struct StatusDetails {
  Slot<std::string> Name;
  Slot<std::string> Group;
  Slot<std::string> Kind;
  Slot<std::string> UID;
  // One entry per problem; a refused object may have several, each with the path of the field
  // concerned. Look for a cause by its Reason and not at a fixed index.
  Slot<std::vector<StatusCause>> Causes;
  // Seconds to wait before another try, given by the server when it is overloaded or the request
  // timed out.
  Slot<int32_t> RetryAfterSeconds;
  static constexpr auto Fields() {
    using R = StatusDetails;
    return std::tuple{
        Field{"name", &R::Name},     Field{"group", &R::Group},
        Field{"kind", &R::Kind},     Field{"uid", &R::UID},
        Field{"causes", &R::Causes}, Field{"retryAfterSeconds", &R::RetryAfterSeconds}};
  }
};

// An API status: the body of every error reply, of a successful delete, and of the error
// channel of a command execution (where Reason "NonZeroExitCode" carries the exit code in
// Details.Causes, reason "ExitCode").
struct Status {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  Slot<ListMeta> Metadata;
  // The member for the key "status", named otherwise because the record itself is called Status.
  // The HTTP code is in Code.
  Slot<std::string> Outcome;  // "status": "Success", "Failure"
  Slot<std::string> Message;
  Slot<std::string> Reason;  // "NotFound", "AlreadyExists", "Forbidden", "Invalid", …
  Slot<StatusDetails> Details;
  Slot<int32_t> Code;
  static constexpr auto Fields() {
    using R = Status;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata},     Field{"status", &R::Outcome},
                      Field{"message", &R::Message},       Field{"reason", &R::Reason},
                      Field{"details", &R::Details},       Field{"code", &R::Code}};
  }
};

// One page of a list reply.
template <class T>
struct ObjectList {
  Slot<std::string> APIVersion;
  Slot<std::string> Kind;
  // Its Continue token tells whether this page is the last one; an empty Items alone does not.
  Slot<ListMeta> Metadata;
  // The items of a reply usually come without "apiVersion" and "kind" of their own, since the list
  // states them; code that needs them must not rely on an item having them.
  Slot<std::vector<T>> Items;
  static constexpr auto Fields() {
    using R = ObjectList;
    return std::tuple{Field{"apiVersion", &R::APIVersion}, Field{"kind", &R::Kind},
                      Field{"metadata", &R::Metadata}, Field{"items", &R::Items}};
  }
};

// --- JSON text of records ---------------------------------------------------------------------
//
// For callers that need a record as JSON text (a patch body, a pod spec handed to the
// strategic merge patch) without including the JSON library. Defined for every record above.

template <class R>
std::string ToJSON(const R& record);
// Reads `text` into `out` (which is reset first); errors name the path of the bad value with
// `at` in front ("pod.spec.containers[0].name: expected a string").
template <class R>
rt::Error FromJSON(std::string_view text, R& out, std::string_view at);

}  // namespace brelmoth::kube
