#include "mTLS/testing/test_certs.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "velmor/files.h"

namespace mtls::testing {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of this buffer, which has no terminating NUL, so the text is copied by
  // its length while the BIO is still alive.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// `value` is in OpenSSL's extension syntax. The value "hash" is computed from the public key of
// `cert`, so that key must be set first. X509_add_ext stores a copy, which is why ext is freed
// here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

CertSpec Spec(std::vector<std::string> common_names, int64_t not_before, int64_t not_after) {
  CertSpec spec;
  spec.common_names = std::move(common_names);
  spec.not_before = not_before;
  spec.not_after = not_after;
  return spec;
}

velmor::EvpPkeyPtr MakeRSAKey(int bits) {
  return velmor::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

velmor::EvpPkeyPtr MakeECKey() {
  return velmor::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

velmor::X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  velmor::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(spec.not_before));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.not_after));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Velmor test"), -1, -1, 0);
  for (const std::string& cn : spec.common_names) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509* signer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));
  if (spec.ca) {
    AddExtension(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:FALSE");
  }
  AddExtension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  std::string san;
  for (const std::string& dns : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), signer_cert, NID_subject_alt_name, san);
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    throw std::runtime_error("X509_sign failed");
  }
  return cert;
}

std::string CertPem(X509* cert) {
  velmor::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  velmor::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

void WriteStoreEntry(const std::string& dir, const std::string& name, X509* cert, EVP_PKEY* key,
                     unsigned key_mode) {
  std::filesystem::create_directories(dir);
  if (!velmor::WriteFileAtomic(dir + "/" + name + ".crt", CertPem(cert), 0644).ok() ||
      (key != nullptr &&
       !velmor::WriteFileAtomic(dir + "/" + name + ".key", KeyPem(key), key_mode).ok())) {
    throw std::runtime_error("cannot write store entry " + name);
  }
}

void AddClientCertificate(const std::string& dir, const std::string& name,
                          const std::string& common_name) {
  velmor::EvpPkeyPtr key = MakeRSAKey();
  velmor::X509Ptr cert = MakeCert(Spec({common_name}), key.get());
  WriteStoreEntry(dir, name, cert.get(), key.get());
}

}  // namespace mtls::testing
