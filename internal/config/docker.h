// The [runners.docker] section: the record the Docker executor reads for every job, and the
// volume text format.
//
// Load checks the section of a docker runner and fills its defaults and parsed fields
// (MemoryBytes, NanoCPUs, ...), so the executor reads them without parsing again. The record is
// read-only after Load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/string_or_slice.h"
#include "internal/rt/error.h"

namespace brelmoth::config {

// The image of the port-probe (Docker) and helper (Kubernetes) containers when none is set.
inline constexpr std::string_view kDefaultHelperImage = "alpine:3.24";

struct Docker {
  std::string Host;
  std::string TLSCertPath;
  bool TLSVerify = false;
  std::string Image;
  std::string HelperImage;
  bool Privileged = false;
  StringOrSlice PullPolicy;
  std::vector<std::string> AllowedPullPolicies;
  std::vector<std::string> Volumes;
  std::string NetworkMode;
  int64_t NetworkMTU = 0;
  std::string Memory;
  std::string MemorySwap;
  std::string MemoryReservation;
  std::string CPUs;
  std::string CPUSetCPUs;
  std::string ServiceMemory;
  std::string ServiceCPUs;
  int64_t PidsLimit = 0;
  int64_t ShmSize = 0;
  std::string User;
  std::vector<std::string> AllowedUsers;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::vector<std::string> SecurityOpt;
  std::vector<std::string> DNS;
  std::vector<std::string> DNSSearch;
  std::vector<std::string> ExtraHosts;
  std::vector<std::string> AllowedImages;
  std::vector<std::string> AllowedServices;
  std::optional<int64_t> ServicesLimit;
  std::optional<int64_t> WaitForServicesTimeout;  // seconds
  bool DisableCache = false;

  // Filled by the check, never in the file: byte counts (0 when unset; MemorySwapBytes -1 for
  // unlimited swap) and billionths of a CPU (0 when unset).
  int64_t MemoryBytes = 0;
  int64_t MemorySwapBytes = 0;
  int64_t MemoryReservationBytes = 0;
  int64_t ServiceMemoryBytes = 0;
  int64_t NanoCPUs = 0;
  int64_t ServiceNanoCPUs = 0;

  // services_limit, or -1 (no limit) when absent.
  int64_t ServicesLimitValue() const;
  // wait_for_services_timeout, 30 when absent, 0 (no wait) when negative.
  int64_t WaitForServicesSeconds() const;

  friend bool operator==(const Docker&, const Docker&) = default;
};

// One volume text: "/container", "/host:/container" or "/host:/container:mode", with
// Windows drive ("C:\x") and UNC ("\\server\share") host paths read as plain text.
struct Volume {
  std::string HostPath;       // empty for a volume without a host path
  std::string ContainerPath;  // absolute, begins with "/"
  std::string Mode;           // "", "ro", "rw", "z" or "Z"

  bool ReadOnly() const { return Mode == "ro"; }
  friend bool operator==(const Volume&, const Volume&) = default;
};

rt::Result<Volume> ParseVolume(std::string_view spec);

}  // namespace brelmoth::config
