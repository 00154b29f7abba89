// Small helpers around OpenSSL objects (their owners are velmor/openssl.h): this library's
// own, and the error text that every program of the repository reports OpenSSL's failures
// with.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "mTLS/cert_store.h"
#include "velmor/openssl.h"

namespace mtls {

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// "op: " and the reason of OpenSSL's last error (the error queue is cleared).
absl::Status OpenSSLError(std::string_view op);
// The text of the oldest error in OpenSSL's queue, taken off the queue ("unknown error" when
// the queue is empty).
std::string TakeOpenSSLErrorText();

// The DER encoding of `cert`.
std::string ToDer(X509* cert);
// Parses a DER encoding; null when it is not a certificate.
velmor::X509Ptr FromDer(std::string_view der);

// The digest of a hash function (null for kUnknown), and back.
const EVP_MD* HashMd(HashFunction hash);
HashFunction HashOfMd(const EVP_MD* md);

}  // namespace mtls
