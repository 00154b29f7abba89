// Keys and certificates made on the fly for tests and the eDoklady stand-in: nothing here
// is a fixture committed to the tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mTLS/openssl_util.h"

namespace mtls::testing {

velmor::EvpPkeyPtr MakeRSAKey(int bits = 2048);
velmor::EvpPkeyPtr MakeECKey();  // P-256

struct CertSpec {
  // Subject common-name attributes in order (several allowed; empty for none).
  std::vector<std::string> common_names;
  // Validity relative to now, in seconds.
  int64_t not_before = -3600;
  int64_t not_after = 30 * 86400;
  bool ca = false;
  // Subject alternative names: DNS names and IP addresses ("127.0.0.1").
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
};

// A leaf certificate with these common names and validity.
CertSpec Spec(std::vector<std::string> common_names, int64_t not_before = -3600,
              int64_t not_after = 30 * 86400);

// A certificate for `key`, signed by `issuer_key` as `issuer` (self-signed when null).
velmor::X509Ptr MakeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                         EVP_PKEY* issuer_key = nullptr);

std::string CertPem(X509* cert);
// PKCS #8, unencrypted.
std::string KeyPem(EVP_PKEY* key);

// Writes NAME.crt and, when `key` is given, NAME.key with `key_mode` into the folder store
// `dir` (created when missing). Throws std::runtime_error on failure.
void WriteStoreEntry(const std::string& dir, const std::string& name, X509* cert,
                     EVP_PKEY* key = nullptr, unsigned key_mode = 0600);

// A usable RSA client certificate with `common_name` in the folder store `dir`.
void AddClientCertificate(const std::string& dir, const std::string& name,
                          const std::string& common_name);

}  // namespace mtls::testing
