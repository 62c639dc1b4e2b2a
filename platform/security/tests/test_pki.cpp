/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files into
 * certificate store directories. A TestPki object holds one authority's key and certificate for
 * its lifetime; Issue builds a leaf, signs it with that authority or with its own key, writes it
 * and frees it. Both paths fill in the certificate completely, with names, key and extensions,
 * before signing, since the signature covers all of that. Failing to open a file or to parse an
 * extension throws std::runtime_error.
 */
#include "platform/security/tests/test_pki.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zyl::test {
namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// The value uses OpenSSL's configuration syntax. The context supplies the certificates that some
// values refer to: "hash" for the subject key identifier is computed from the public key, which
// must therefore be set already. X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The validity bounds are seconds relative to now, so a negative value lies in the past. The
// result has neither issuer nor signature yet; the caller adds both and owns the certificate.
X509* NewCert(const std::string& cn, const std::string& org, EVP_PKEY* key, long from, long to) {
  // Shared by all authorities of the process, so no two certificates made here carry the same
  // serial number; the first gets 1001.
  static long serial = 1000;
  X509* cert = X509_new();
  // The version field counts from zero: 2 stands for X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate, so the entries added below go straight into it and
  // the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

void WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// The key is written unencrypted. The mode is narrowed while the file is still empty, before any
// key bytes go in.
void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), 0600);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

// Creates the last two levels, so the root itself must exist; for directories already there mkdir
// changes nothing. With ZYL_ROOT=/tmp/a, the store MY gives /tmp/a/certs/MY.
std::string StoreDir(const std::string& store) {
  const char* root = std::getenv("ZYL_ROOT");
  std::string certs = std::string(root ? root : "/var/lib/zyl") + "/certs";
  ::mkdir(certs.c_str(), 0755);
  std::string dir = certs + "/" + store;
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

TestPki::TestPki(const std::string& ca_name) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(ca_name, "Test Authority", key, -86400, 10 * 86400);
  // Issuer equal to subject, together with signing by its own key below, makes this a root
  // certificate. It is valid from one day ago until ten days from now.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  // Ownership passes to the object, and the destructor frees both. The void pointers keep
  // OpenSSL's headers out of test_pki.h.
  ca_key_ = key;
  ca_cert_ = cert;
}

TestPki::~TestPki() {
  X509_free(static_cast<X509*>(ca_cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(ca_key_));
}

void TestPki::WriteCa(const std::string& store, const std::string& file) const {
  // The authority's key is not written, so its entry in a store is a certificate without a private
  // key.
  WritePem(StoreDir(store) + "/" + file + ".pem", static_cast<X509*>(ca_cert_));
}

void TestPki::Issue(const std::string& store, const std::string& file, const LeafOptions& o) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(o.common_name, o.organization, key, o.valid_from_seconds, o.valid_to_seconds);
  // A self-signed leaf acts as its own issuer and signs with its own key, so the authority plays
  // no part in it.
  X509* issuer = o.self_signed ? cert : static_cast<X509*>(ca_cert_);
  EVP_PKEY* signer = o.self_signed ? key : static_cast<EVP_PKEY*>(ca_key_);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
  if (!o.usages.empty()) {
    std::string list;
    for (const auto& u : o.usages) list += (list.empty() ? "" : ",") + u;
    AddExtension(cert, issuer, NID_ext_key_usage, list);
  }
  if (!o.dns_names.empty() || !o.ip_addresses.empty()) {
    std::string list;
    for (const auto& d : o.dns_names) list += (list.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& a : o.ip_addresses) list += (list.empty() ? "IP:" : ",IP:") + a;
    AddExtension(cert, issuer, NID_subject_alt_name, list);
  }
  X509_sign(cert, signer, EVP_sha256());
  std::string dir = StoreDir(store);
  WritePem(dir + "/" + file + ".pem", cert);
  // Certificate and key share the base name. Without write_key the store holds a certificate whose
  // key cannot be found, as the keyless test needs.
  if (o.write_key) WriteKey(dir + "/" + file + ".key", key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace zyl::test
