// The glue between OpenSSL's TLS client and the client-certificate provider: a certificate
// callback on the SSL_CTX that reads the server's signature schemes, asks the provider
// afresh for every handshake and makes the handshake signature through the provider's
// signer, RSA-PSS only.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "absl/status/status.h"
#include "mTLS/signer.h"

namespace mtls {

// One TLS client's link to its provider. Owned by the caller; it must outlive every
// connection made from the SSL_CTX it is installed on. Not shared between threads.
struct ClientAuth {
  // May be null: then no certificate is presented.
  std::shared_ptr<const ClientCertificateProvider> provider;
  // The first error raised inside a handshake (provider or signer), so that the caller can
  // report it instead of the TLS library's generic failure.
  absl::Status error;
};

// Installs the callback on `ctx` and restricts the client's handshake signatures to the
// RSA-PSS schemes. Fails with OpenSSL's error text.
absl::Status InstallClientAuth(SSL_CTX* ctx, ClientAuth* auth);

}  // namespace mtls
