/*
 * Turns PEM texts into OpenSSL certificates and a key, checks that they belong together, and
 * installs them in TLS contexts. Parse builds the object once and hands it out as const; Apply can
 * then be called for one context after another, because the object keeps its own references and
 * frees them in its destructor.
 */
#include "internal/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace brelmoth::http {

std::vector<X509*> ParsePemCertificates(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // The loop ends on a failed read, even at the plain end of the text. That error is cleared so
  // that a later OpenSSL call on this thread is not blamed for it.
  ERR_clear_error();
  BIO_free(bio);
  return certs;
}

namespace {

EVP_PKEY* parseKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ERR_clear_error();
  BIO_free(bio);
  return key;
}

}  // namespace

TlsMaterial::~TlsMaterial() {
  for (auto* list : {&extra_roots_, &roots_, &client_chain_}) {
    for (X509* cert : *list) X509_free(cert);
  }
  EVP_PKEY_free(client_key_);
}

rt::Result<std::shared_ptr<const TlsMaterial>> TlsMaterial::Parse(std::string_view extra_ca_pem,
                                                                  std::string_view root_ca_pem,
                                                                  std::string_view client_cert_pem,
                                                                  std::string_view client_key_pem) {
  // The constructor is private, so std::make_shared cannot be used. From here on `m` owns whatever
  // is parsed, and an early return frees it through the destructor.
  std::shared_ptr<TlsMaterial> m(new TlsMaterial());
  struct Part {
    std::string_view pem;
    std::vector<X509*>* certs;
    const char* what;
  } parts[] = {{extra_ca_pem, &m->extra_roots_, "no certificates"},
               {root_ca_pem, &m->roots_, "no CA certificates"},
               {client_cert_pem, &m->client_chain_, "no client certificate"}};
  for (const Part& part : parts) {
    if (part.pem.empty()) continue;
    *part.certs = ParsePemCertificates(part.pem);
    if (part.certs->empty()) return rt::Fail(rt::Error(part.what));
  }
  if (client_cert_pem.empty() != client_key_pem.empty()) {
    return rt::Fail(rt::Error("a client certificate needs its key and the reverse"));
  }
  if (client_key_pem.empty()) return std::shared_ptr<const TlsMaterial>(std::move(m));
  m->client_key_ = parseKey(client_key_pem);
  if (m->client_key_ == nullptr) return rt::Fail(rt::Error("the client key does not parse"));
  // The first certificate of the client text must be the one the key belongs to; the others are
  // sent as its chain.
  if (X509_check_private_key(m->client_chain_.front(), m->client_key_) != 1) {
    ERR_clear_error();
    return rt::Fail(rt::Error("the client key does not match its certificate"));
  }
  return std::shared_ptr<const TlsMaterial>(std::move(m));
}

// The client chain needs no test of its own, since Parse accepts a certificate only together with
// its key.
bool TlsMaterial::Any() const {
  return !extra_roots_.empty() || !roots_.empty() || client_key_ != nullptr;
}

bool TlsMaterial::Apply(SSL_CTX* ctx) const {
  if (!roots_.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return false;
    for (X509* cert : roots_) X509_STORE_add_cert(store, cert);
    SSL_CTX_set_cert_store(ctx, store);  // takes the store; the system roots are gone
  }
  // Fetched after the possible replacement, so the extra roots join whichever store the context
  // now has.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : extra_roots_) X509_STORE_add_cert(store, cert);
  ERR_clear_error();  // a certificate already in the store is not a failure
  if (client_key_ != nullptr) {
    if (SSL_CTX_use_certificate(ctx, client_chain_.front()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, client_key_) != 1) {
      ERR_clear_error();
      return false;
    }
    for (size_t i = 1; i < client_chain_.size(); ++i) {
      // On success the context takes over the reference passed in without adding one, so one is
      // added first and given back on failure. Otherwise the certificate would be freed twice.
      X509_up_ref(client_chain_[i]);
      if (SSL_CTX_add_extra_chain_cert(ctx, client_chain_[i]) != 1) {
        X509_free(client_chain_[i]);
        return false;
      }
    }
  }
  return true;
}

}  // namespace brelmoth::http
