/*
 * Creates a throwaway certificate authority and has it sign one server and one client certificate,
 * then writes them as PEM files into a given folder. The authority comes first because both others
 * need its name, key identifier and private key. Any OpenSSL or file error that is checked ends
 * the process through die, so callers have no error to handle.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/testing/fake_coordinator.h"

namespace brelmoth::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates: "hash" is computed from the subject's public key,
  // and "keyid" is copied from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("certificate extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                     EVP_PKEY* issuer_key, bool is_ca) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates clocks that differ a little, until seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate names and signs itself, as the authority does.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (is_ca) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    // TLS clients compare the address they dialled with these names, so a server reached under
    // another name fails verification.
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields set above. The result is the
  // signature's length, or 0 on failure.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) die("sign");
  return cert;
}

template <typename Fn>
void writePem(const std::string& path, Fn write) {
  // The folder must exist; a file already there is overwritten.
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || write(f) != 1) die(path.c_str());
  std::fclose(f);
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem",
                       dir + "/client.pem", dir + "/client-key.pem"};
  EVP_PKEY* ca_key = newKey();
  X509* ca = newCertificate(ca_key, "brelmoth test CA", 1, nullptr, nullptr, true);
  EVP_PKEY* server_key = newKey();
  X509* server = newCertificate(server_key, "127.0.0.1", 2, ca, ca_key, false);
  writePem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca); });
  writePem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, server); });
  writePem(out.key_file, [&](FILE* f) {
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    return PEM_write_PrivateKey(f, server_key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  EVP_PKEY* client_key = newKey();
  X509* client = newCertificate(client_key, "brelmoth test client", 3, ca, ca_key, false);
  writePem(out.client_cert_file, [&](FILE* f) { return PEM_write_X509(f, client); });
  writePem(out.client_key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, client_key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  // The certificates hold their own references to their public keys, so the order of these calls
  // does not matter.
  X509_free(client);
  EVP_PKEY_free(client_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace brelmoth::testing
