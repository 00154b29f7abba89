// The client-certificate provider: finds the configured certificate in the machine's store
// for every TLS handshake and signs the handshake through the store, with RSA-PSS only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "mTLS/cert_store.h"

namespace mtls {

// The TLS signature scheme codes of RSA-PSS with SHA-256, SHA-384 and SHA-512
// (rsa_pss_rsae_*), the only schemes the provider signs with, in this order.
inline constexpr uint16_t kRSAPSSSchemes[] = {0x0804, 0x0805, 0x0806};

// The salt-length marker of "as long as the hash", the value TLS uses.
inline constexpr int kPSSSaltLengthEqualsHash = -1;

// What a signature is asked for: the hash the digest was made with and, for RSA-PSS, the
// salt length (absent for PKCS #1 v1.5 or ECDSA).
struct SignerOpts {
  HashFunction hash = HashFunction::kUnknown;
  std::optional<int> pss_salt_length;
};

// A private key that signs digests.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key; owned by the signer.
  virtual EVP_PKEY* Public() const = 0;
  virtual absl::StatusOr<std::string> Sign(std::string_view digest,
                                           const SignerOpts& opts) const = 0;
};

// The private key of one certificate found in the store. Lives as long as the TLS
// certificate of one handshake; immutable, so thread-safe.
class windowSigner : public Signer {
 public:
  // Fails when the certificate's encoding does not parse. The store parsed it once, for
  // every handshake that presents this version of the certificate.
  static absl::StatusOr<std::shared_ptr<const windowSigner>> Make(
      std::shared_ptr<const StoreCertificate> cert);

  EVP_PKEY* Public() const override;
  // Accepts only RSA-PSS options with a salt as long as the hash and SHA-256, SHA-384 or
  // SHA-512. Errors: "unknown hash function %s", "unsupported salt length %d",
  // "unsupported hash function %s", or the store's own signing error.
  absl::StatusOr<std::string> Sign(std::string_view digest, const SignerOpts& opts) const override;

  const std::string& Encoding() const { return cert_->Encoding(); }
  // The parsed certificate; it keeps the store's certificate alive.
  std::shared_ptr<X509> Certificate() const;

  windowSigner(const windowSigner&) = delete;
  windowSigner& operator=(const windowSigner&) = delete;

 private:
  explicit windowSigner(std::shared_ptr<const StoreCertificate> cert) : cert_(std::move(cert)) {}

  std::shared_ptr<const StoreCertificate> cert_;  // its Parsed() is the certificate
};

// The certificate a TLS client presents: the chain (DER encodings), the key that signs for
// it and the signature schemes it may be used with.
struct TLSClientCertificate {
  std::vector<std::string> chain;
  // chain.front() already parsed, when the provider has it (null: it is parsed here).
  std::shared_ptr<X509> leaf;
  std::shared_ptr<const Signer> private_key;
  std::vector<uint16_t> supported_signature_algorithms;
};

// The callback of a TLS client when the server asks for a certificate. Implementations
// are called from any thread, several at once.
class ClientCertificateProvider {
 public:
  virtual ~ClientCertificateProvider() = default;
  // `server_schemes`: the signature schemes the server accepts (TLS codes).
  virtual absl::StatusOr<TLSClientCertificate> GetClientCertificate(
      std::span<const uint16_t> server_schemes) const = 0;
};

// The provider of the machine's store: the certificate whose common name equals
// `CommonName` byte for byte. Fields never change after creation, so calls need no lock;
// each call opens the store afresh, so a renewed certificate is picked up by the next
// handshake.
class SystemSigner : public ClientCertificateProvider {
 public:
  SystemSigner(std::string cert_store_name, std::string common_name)
      : CertStoreName(std::move(cert_store_name)), CommonName(std::move(common_name)) {}

  // Errors: "unsupported signature scheme" when the server accepts no RSA-PSS scheme,
  // "unsupported certificate store", the store's own error, "certificate not found".
  absl::StatusOr<TLSClientCertificate> GetClientCertificate(
      std::span<const uint16_t> server_schemes) const override;

  const std::string CertStoreName;
  const std::string CommonName;
};

// The common names of the usable certificates of `location` (a private key, parses as
// X.509, valid now), in store order, duplicates kept. Errors: "unsupported certificate
// store" or the store's own error.
absl::StatusOr<std::vector<std::string>> ListCertificates(std::string_view location);

// The files of the certificate that ListCertificates lists under `common_name` in
// `location`: the first usable one in store order, the same one SystemSigner would present.
// Errors: "unsupported certificate store", the store's own error, "certificate not found"
// (of kind NotFound), "certificate has no key file" (a store whose keys are not files).
absl::StatusOr<CertificateFiles> FindCertificateFiles(std::string_view location,
                                                      const std::string& common_name);

// The subject common name as a certificate's name is read (the last of several).
std::string SubjectCommonName(X509* cert);

}  // namespace mtls
