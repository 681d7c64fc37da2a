// Records of the Docker Engine API: only the fields the runner (and the test support's fake
// cluster) uses, each declared once with its wire key in a field table (internal/jsonrec).
//
// Keys are the Engine's own, in the order the Engine documents them. An absent slot sends no
// key, so a record carries exactly what its caller set and nothing a negotiated API version
// might not know. Records read from the Engine ignore keys they do not name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonrec/record.h"

namespace brelmoth::engine {

using jsonrec::Field;
using jsonrec::OrderedMap;
using jsonrec::Slot;
using Labels = OrderedMap<std::string>;

// A JSON object with no keys the runner reads: the values of ExposedPorts ("80/tcp": {}).
struct Empty {
  static constexpr auto Fields() { return std::tuple<>{}; }
};

// The platform a container or image is for. Not JSON: it travels as "os/arch[/variant]" in
// query strings.
struct Platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;  // may be empty
  bool operator==(const Platform&) const = default;
};

struct HealthConfig {
  Slot<std::vector<std::string>> Test;  // ["NONE"] disables the image's check
  static constexpr auto Fields() { return std::tuple{Field{"Test", &HealthConfig::Test}}; }
};

// The container configuration of create requests, and the "Config" of image and container
// inspections.
struct ContainerConfig {
  Slot<std::string> Hostname;
  Slot<std::string> User;
  Slot<bool> AttachStdin;
  Slot<bool> AttachStdout;
  Slot<bool> AttachStderr;
  Slot<OrderedMap<Empty>> ExposedPorts;  // "port/protocol" or "port"
  Slot<bool> Tty;
  Slot<bool> OpenStdin;
  Slot<bool> StdinOnce;
  Slot<std::vector<std::string>> Env;  // "KEY=VALUE"
  Slot<std::vector<std::string>> Cmd;
  Slot<HealthConfig> Healthcheck;
  Slot<std::string> Image;
  Slot<std::string> WorkingDir;
  Slot<std::vector<std::string>> Entrypoint;
  Slot<bool> NetworkDisabled;
  Slot<engine::Labels> Labels;
  Slot<std::string> StopSignal;

  static constexpr auto Fields() {
    using C = ContainerConfig;
    return std::tuple{Field{"Hostname", &C::Hostname},
                      Field{"User", &C::User},
                      Field{"AttachStdin", &C::AttachStdin},
                      Field{"AttachStdout", &C::AttachStdout},
                      Field{"AttachStderr", &C::AttachStderr},
                      Field{"ExposedPorts", &C::ExposedPorts},
                      Field{"Tty", &C::Tty},
                      Field{"OpenStdin", &C::OpenStdin},
                      Field{"StdinOnce", &C::StdinOnce},
                      Field{"Env", &C::Env},
                      Field{"Cmd", &C::Cmd},
                      Field{"Healthcheck", &C::Healthcheck},
                      Field{"Image", &C::Image},
                      Field{"WorkingDir", &C::WorkingDir},
                      Field{"Entrypoint", &C::Entrypoint},
                      Field{"NetworkDisabled", &C::NetworkDisabled},
                      Field{"Labels", &C::Labels},
                      Field{"StopSignal", &C::StopSignal}};
  }
};

struct Mount {
  Slot<std::string> Type;  // "volume" or "bind"
  Slot<std::string> Source;
  Slot<std::string> Target;
  Slot<bool> ReadOnly;
  static constexpr auto Fields() {
    return std::tuple{Field{"Type", &Mount::Type}, Field{"Source", &Mount::Source},
                      Field{"Target", &Mount::Target}, Field{"ReadOnly", &Mount::ReadOnly}};
  }
};

// The host configuration of create requests; resource limits are flat in it, as on the wire.
// Zero limits mean none; leave a slot absent rather than zero where the Engine's default holds.
struct HostConfig {
  Slot<int64_t> Memory;             // bytes
  Slot<int64_t> MemorySwap;         // bytes; -1 unlimited
  Slot<int64_t> MemoryReservation;  // bytes
  Slot<int64_t> NanoCpus;           // CPU quota in billionths of a CPU
  Slot<std::string> CpusetCpus;
  Slot<int64_t> PidsLimit;
  Slot<std::string> NetworkMode;  // "bridge", "host", "none", "container:<id>", a network name
  Slot<std::vector<std::string>> CapAdd;
  Slot<std::vector<std::string>> CapDrop;
  Slot<std::vector<std::string>> Dns;
  Slot<std::vector<std::string>> DnsSearch;
  Slot<std::vector<std::string>> ExtraHosts;
  Slot<bool> Privileged;
  Slot<bool> ReadonlyRootfs;
  Slot<std::vector<std::string>> GroupAdd;  // supplementary groups, by name or number
  Slot<std::vector<std::string>> SecurityOpt;
  Slot<int64_t> ShmSize;  // bytes
  Slot<std::vector<Mount>> Mounts;

  static constexpr auto Fields() {
    using H = HostConfig;
    return std::tuple{Field{"Memory", &H::Memory},
                      Field{"MemorySwap", &H::MemorySwap},
                      Field{"MemoryReservation", &H::MemoryReservation},
                      Field{"NanoCpus", &H::NanoCpus},
                      Field{"CpusetCpus", &H::CpusetCpus},
                      Field{"PidsLimit", &H::PidsLimit},
                      Field{"NetworkMode", &H::NetworkMode},
                      Field{"CapAdd", &H::CapAdd},
                      Field{"CapDrop", &H::CapDrop},
                      Field{"Dns", &H::Dns},
                      Field{"DnsSearch", &H::DnsSearch},
                      Field{"ExtraHosts", &H::ExtraHosts},
                      Field{"Privileged", &H::Privileged},
                      Field{"ReadonlyRootfs", &H::ReadonlyRootfs},
                      Field{"GroupAdd", &H::GroupAdd},
                      Field{"SecurityOpt", &H::SecurityOpt},
                      Field{"ShmSize", &H::ShmSize},
                      Field{"Mounts", &H::Mounts}};
  }
};

// One network endpoint: what create requests ask for (Aliases) and what inspections report.
struct EndpointSettings {
  Slot<std::vector<std::string>> Aliases;
  Slot<std::string> NetworkID;
  Slot<std::string> IPAddress;  // reported by inspections
  static constexpr auto Fields() {
    using E = EndpointSettings;
    return std::tuple{Field{"Aliases", &E::Aliases}, Field{"NetworkID", &E::NetworkID},
                      Field{"IPAddress", &E::IPAddress}};
  }
};

struct NetworkingConfig {
  Slot<OrderedMap<EndpointSettings>> EndpointsConfig;  // network name or ID -> endpoint
  static constexpr auto Fields() {
    return std::tuple{Field{"EndpointsConfig", &NetworkingConfig::EndpointsConfig}};
  }
};

struct ContainerCreateResponse {
  Slot<std::string> Id;
  Slot<std::vector<std::string>> Warnings;
  static constexpr auto Fields() {
    using R = ContainerCreateResponse;
    return std::tuple{Field{"Id", &R::Id}, Field{"Warnings", &R::Warnings}};
  }
};

struct Health {
  Slot<std::string> Status;  // "starting", "healthy", "unhealthy"
  static constexpr auto Fields() { return std::tuple{Field{"Status", &Health::Status}}; }
};

struct ContainerState {
  Slot<std::string> Status;  // "created", "running", "exited", ...
  Slot<bool> Running;
  Slot<bool> OOMKilled;
  Slot<int64_t> Pid;
  Slot<int64_t> ExitCode;
  Slot<std::string> Error;
  Slot<std::string> StartedAt;   // RFC 3339
  Slot<std::string> FinishedAt;  // RFC 3339
  Slot<engine::Health> Health;
  static constexpr auto Fields() {
    using S = ContainerState;
    return std::tuple{Field{"Status", &S::Status},       Field{"Running", &S::Running},
                      Field{"OOMKilled", &S::OOMKilled}, Field{"Pid", &S::Pid},
                      Field{"ExitCode", &S::ExitCode},   Field{"Error", &S::Error},
                      Field{"StartedAt", &S::StartedAt}, Field{"FinishedAt", &S::FinishedAt},
                      Field{"Health", &S::Health}};
  }
};

struct NetworkSettings {
  Slot<OrderedMap<EndpointSettings>> Networks;  // network name -> endpoint
  static constexpr auto Fields() {
    return std::tuple{Field{"Networks", &NetworkSettings::Networks}};
  }
};

struct ContainerInspect {
  Slot<std::string> Id;
  Slot<std::string> Name;   // with a leading "/"
  Slot<std::string> Image;  // the image ID
  Slot<ContainerState> State;
  Slot<ContainerConfig> Config;
  Slot<engine::NetworkSettings> NetworkSettings;
  static constexpr auto Fields() {
    using I = ContainerInspect;
    return std::tuple{Field{"Id", &I::Id},         Field{"Name", &I::Name},
                      Field{"Image", &I::Image},   Field{"State", &I::State},
                      Field{"Config", &I::Config}, Field{"NetworkSettings", &I::NetworkSettings}};
  }
};

// One entry of the container list.
struct ContainerSummary {
  Slot<std::string> Id;
  Slot<std::vector<std::string>> Names;
  Slot<std::string> Image;
  Slot<std::string> State;
  Slot<engine::Labels> Labels;
  static constexpr auto Fields() {
    using S = ContainerSummary;
    return std::tuple{Field{"Id", &S::Id}, Field{"Names", &S::Names}, Field{"Image", &S::Image},
                      Field{"State", &S::State}, Field{"Labels", &S::Labels}};
  }
};

struct ImageInspect {
  Slot<std::string> Id;
  Slot<std::vector<std::string>> RepoTags;
  Slot<std::vector<std::string>> RepoDigests;
  Slot<std::string> Os;
  Slot<std::string> Architecture;
  Slot<std::string> Variant;
  Slot<ContainerConfig> Config;  // Entrypoint, Cmd, User, Env, ExposedPorts, Healthcheck
  static constexpr auto Fields() {
    using I = ImageInspect;
    return std::tuple{Field{"Id", &I::Id},
                      Field{"RepoTags", &I::RepoTags},
                      Field{"RepoDigests", &I::RepoDigests},
                      Field{"Os", &I::Os},
                      Field{"Architecture", &I::Architecture},
                      Field{"Variant", &I::Variant},
                      Field{"Config", &I::Config}};
  }
};

struct NetworkCreate {
  Slot<std::string> Name;
  Slot<std::string> Driver;
  Slot<OrderedMap<std::string>> Options;  // driver options
  Slot<engine::Labels> Labels;
  static constexpr auto Fields() {
    using N = NetworkCreate;
    return std::tuple{Field{"Name", &N::Name}, Field{"Driver", &N::Driver},
                      Field{"Options", &N::Options}, Field{"Labels", &N::Labels}};
  }
};

struct NetworkCreateResponse {
  Slot<std::string> Id;
  Slot<std::string> Warning;
  static constexpr auto Fields() {
    using R = NetworkCreateResponse;
    return std::tuple{Field{"Id", &R::Id}, Field{"Warning", &R::Warning}};
  }
};

// One entry of the network list.
struct NetworkSummary {
  Slot<std::string> Id;
  Slot<std::string> Name;
  Slot<std::string> Driver;
  Slot<engine::Labels> Labels;
  static constexpr auto Fields() {
    using S = NetworkSummary;
    return std::tuple{Field{"Id", &S::Id}, Field{"Name", &S::Name}, Field{"Driver", &S::Driver},
                      Field{"Labels", &S::Labels}};
  }
};

struct VolumeCreate {
  Slot<std::string> Name;
  Slot<std::string> Driver;  // absent: the Engine's default driver
  // Driver options: for the local driver, type=tmpfs device=tmpfs o=size=<bytes> makes a
  // memory-backed volume shared by every container that mounts it.
  Slot<OrderedMap<std::string>> DriverOpts;
  Slot<engine::Labels> Labels;
  static constexpr auto Fields() {
    using V = VolumeCreate;
    return std::tuple{Field{"Name", &V::Name}, Field{"Driver", &V::Driver},
                      Field{"DriverOpts", &V::DriverOpts}, Field{"Labels", &V::Labels}};
  }
};

struct Volume {
  Slot<std::string> Name;
  Slot<std::string> Driver;
  Slot<std::string> Mountpoint;
  Slot<engine::Labels> Labels;
  static constexpr auto Fields() {
    using V = Volume;
    return std::tuple{Field{"Name", &V::Name}, Field{"Driver", &V::Driver},
                      Field{"Mountpoint", &V::Mountpoint}, Field{"Labels", &V::Labels}};
  }
};

struct VolumeList {
  Slot<std::vector<Volume>> Volumes;
  static constexpr auto Fields() { return std::tuple{Field{"Volumes", &VolumeList::Volumes}}; }
};

struct WaitError {
  Slot<std::string> Message;
  static constexpr auto Fields() { return std::tuple{Field{"Message", &WaitError::Message}}; }
};

struct WaitResponse {
  Slot<int64_t> StatusCode;
  Slot<WaitError> Error;
  static constexpr auto Fields() {
    using W = WaitResponse;
    return std::tuple{Field{"StatusCode", &W::StatusCode}, Field{"Error", &W::Error}};
  }
};

// The configuration of a command run in a running container (test support's fake cluster).
struct ExecConfig {
  Slot<std::string> User;
  Slot<bool> AttachStdin;
  Slot<bool> AttachStdout;
  Slot<bool> AttachStderr;
  Slot<bool> Tty;
  Slot<std::vector<std::string>> Env;
  Slot<std::vector<std::string>> Cmd;
  Slot<std::string> WorkingDir;
  static constexpr auto Fields() {
    using E = ExecConfig;
    return std::tuple{Field{"User", &E::User},
                      Field{"AttachStdin", &E::AttachStdin},
                      Field{"AttachStdout", &E::AttachStdout},
                      Field{"AttachStderr", &E::AttachStderr},
                      Field{"Tty", &E::Tty},
                      Field{"Env", &E::Env},
                      Field{"Cmd", &E::Cmd},
                      Field{"WorkingDir", &E::WorkingDir}};
  }
};

struct ExecInspect {
  Slot<std::string> ID;
  Slot<bool> Running;
  Slot<int64_t> ExitCode;  // null while running
  Slot<int64_t> Pid;
  static constexpr auto Fields() {
    using E = ExecInspect;
    return std::tuple{Field{"ID", &E::ID}, Field{"Running", &E::Running},
                      Field{"ExitCode", &E::ExitCode}, Field{"Pid", &E::Pid}};
  }
};

// One JSON message of an image pull's progress stream; only the failure matters.
struct ErrorDetail {
  Slot<std::string> message;
  static constexpr auto Fields() { return std::tuple{Field{"message", &ErrorDetail::message}}; }
};

struct PullMessage {
  Slot<std::string> status;
  Slot<std::string> error;
  Slot<ErrorDetail> errorDetail;
  static constexpr auto Fields() {
    using P = PullMessage;
    return std::tuple{Field{"status", &P::status}, Field{"error", &P::error},
                      Field{"errorDetail", &P::errorDetail}};
  }
};

// Registry credentials for a pull, sent in the X-Registry-Auth header (EncodeAuthConfig).
struct AuthConfig {
  Slot<std::string> username;
  Slot<std::string> password;
  Slot<std::string> auth;
  Slot<std::string> serveraddress;
  Slot<std::string> identitytoken;
  Slot<std::string> registrytoken;
  static constexpr auto Fields() {
    using A = AuthConfig;
    return std::tuple{Field{"username", &A::username},
                      Field{"password", &A::password},
                      Field{"auth", &A::auth},
                      Field{"serveraddress", &A::serveraddress},
                      Field{"identitytoken", &A::identitytoken},
                      Field{"registrytoken", &A::registrytoken}};
  }
};

// The body of an Engine error reply.
struct ErrorResponse {
  Slot<std::string> message;
  static constexpr auto Fields() { return std::tuple{Field{"message", &ErrorResponse::message}}; }
};

}  // namespace brelmoth::engine
