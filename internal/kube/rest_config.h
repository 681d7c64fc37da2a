// Connection settings of a Kubernetes API client, and the two standard ways to obtain them: a
// kubeconfig file (its current context) and the service account of the pod the process runs
// in.
//
// A RestConfig holds secrets (a bearer token, a private key). Nothing here writes them into an
// error text, and the record has no formatter; pass it only to NewClient.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::kube {

struct RestConfig {
  // The API server: "https://host:port" with an optional path prefix; a bare "host:port" means
  // https.
  std::string Host;

  // Trusted authorities: the PEM text, else the file; the system's roots when both are empty.
  std::string CAData;
  std::string CAFile;
  // The name the server's certificate must carry, when it differs from Host's.
  std::string TLSServerName;

  // A client certificate and its key, each as PEM text or as a file.
  std::string CertData;
  std::string CertFile;
  std::string KeyData;  // secret
  std::string KeyFile;

  // A bearer token: the text, else the file, which is read again whenever it changes (so a
  // rotated service-account token keeps working).
  std::string BearerToken;  // secret
  std::string BearerTokenFile;

  // Client-side rate limit: a token bucket of `Burst` requests refilled at `QPS` per second.
  double QPS = 20;
  int Burst = 40;
  std::string UserAgent;
};

// The current context of the kubeconfig file at `path`: its cluster's server, CA (file or
// data), TLS server name, and its user's token, token file, client certificate and key (each
// as a file or inline data). Relative file names resolve against the kubeconfig's folder.
// Errors name what is wrong ("no current context", "context \"x\" not found") and never hold
// secret values.
rt::Result<RestConfig> LoadKubeconfig(std::string_view path);

// The service account of the pod the process runs in: the API server's address from
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the token file and CA file under
// `account_dir`. Fails when either variable is unset or a file is missing.
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";
rt::Result<RestConfig> InClusterConfig(std::string_view account_dir = kServiceAccountDir);

}  // namespace brelmoth::kube
