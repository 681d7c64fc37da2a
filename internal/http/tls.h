// TLS material of a transport (internal to module http): the trusted roots and the client
// identity, parsed once and applied to every TLS context, libcurl's and the upgrade path's
// alike, so that both kinds of connection trust and present the same.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::http {

class TlsMaterial {
 public:
  // Parses the PEM texts; empty texts set nothing. Fails on a text without a certificate, a
  // key that does not parse, one of the pair without the other, or a key that does not match.
  static rt::Result<std::shared_ptr<const TlsMaterial>> Parse(std::string_view extra_ca_pem,
                                                              std::string_view root_ca_pem,
                                                              std::string_view client_cert_pem,
                                                              std::string_view client_key_pem);
  ~TlsMaterial();
  TlsMaterial(const TlsMaterial&) = delete;
  TlsMaterial& operator=(const TlsMaterial&) = delete;

  // True when a TLS context needs more than the system's defaults.
  bool Any() const;
  // Adds the extra roots, or replaces the context's store by the given roots alone, and sets
  // the client identity. Returns false when OpenSSL refuses.
  bool Apply(SSL_CTX* ctx) const;
  // Whether the system's roots are trusted (no replacing roots were given).
  bool UsesSystemRoots() const { return roots_.empty(); }

 private:
  TlsMaterial() = default;
  std::vector<X509*> extra_roots_;
  std::vector<X509*> roots_;
  std::vector<X509*> client_chain_;
  EVP_PKEY* client_key_ = nullptr;
};

// Parses every certificate of a PEM text; the caller frees them.
std::vector<X509*> ParsePemCertificates(std::string_view pem);

}  // namespace brelmoth::http
