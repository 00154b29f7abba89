// The machine's certificate store: certificates that have a private key, and signatures
// made with those keys without the key ever leaving the store.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace mtls {

// The hash functions a handshake signature can be asked for.
enum class HashFunction { kUnknown, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };

// "SHA-256" and so on; "unknown hash" for kUnknown.
std::string_view HashName(HashFunction hash);

// The two files of a folder-store certificate: NAME.crt and NAME.key.
struct CertificateFiles {
  std::string certificate;
  std::string key;
};

// One certificate of a store that has a private key. Immutable; safe to share between
// threads.
class StoreCertificate {
 public:
  virtual ~StoreCertificate() = default;
  // The files the certificate and its key were read from; nullopt for a store that keeps
  // its keys elsewhere (a key that never leaves a device has no file).
  virtual std::optional<CertificateFiles> Files() const { return std::nullopt; }
  // The certificate's DER encoding as the store holds it (not necessarily valid X.509).
  virtual const std::string& Encoding() const = 0;
  // The encoding parsed, once for the life of this object; null when it is not X.509. Owned
  // by this object; OpenSSL may read it from several threads at once.
  virtual X509* Parsed() const = 0;
  // An RSA-PSS signature (salt as long as the hash, MGF1 with the same hash) of `digest`,
  // which the caller has already hashed with `hash`. Fails with the key storage's own error.
  virtual absl::StatusOr<std::string> SignPSS(HashFunction hash, std::string_view digest) const = 0;
};

// One opened store, read-only.
class CertStore {
 public:
  virtual ~CertStore() = default;
  // The certificates that have a private key, in store order. Fails with the store's own
  // error when it cannot be read.
  virtual absl::StatusOr<std::vector<std::shared_ptr<const StoreCertificate>>> CertificatesWithKey()
      const = 0;
};

// Opens the personal store "MY" of `location`, "LOCAL_MACHINE" or "CURRENT_USER"; any other
// text fails with "unsupported certificate store". Thread-safe.
absl::StatusOr<std::unique_ptr<CertStore>> OpenSystemStore(std::string_view location);

// The folder store at `dir`: NAME.crt (PEM) is a certificate; it has a private key when
// NAME.key (PEM PKCS #8, no access for group or others) exists and matches it. Store order
// is the byte order of the file names. A missing folder is an empty store.
std::unique_ptr<CertStore> OpenFolderStore(std::string dir);

// The folder of the store of `location` ("" for an unknown location).
std::string SystemStoreDir(std::string_view location);

}  // namespace mtls
