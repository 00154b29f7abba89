// The Linux certificate store: one folder of PEM files per store location.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "absl/strings/match.h"
#include "mTLS/cert_store.h"
#include "mTLS/openssl_util.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mtls {
namespace {

class FolderCertificate : public StoreCertificate {
 public:
  FolderCertificate(std::string der, EvpPkeyPtr key) : der_(std::move(der)), key_(std::move(key)) {}

  const std::string& Encoding() const override { return der_; }

  absl::StatusOr<std::string> SignPSS(HashFunction hash, std::string_view digest) const override {
    const EVP_MD* md = HashMd(hash);
    if (md == nullptr) return OpenSSLError("unsupported hash function");
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, Bytes(digest), digest.size()) <= 0) {
      return OpenSSLError("sign");
    }
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(digest),
                      digest.size()) <= 0) {
      return OpenSSLError("sign");
    }
    sig.resize(len);
    return sig;
  }

 private:
  std::string der_;
  EvpPkeyPtr key_;
};

// The key of NAME.key when it is private to its owner, parses and matches `cert`.
EvpPkeyPtr MatchingKey(const std::string& path, X509* cert) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return nullptr;
  }
  auto pem = velmor::ReadFile(path);
  if (!pem.ok()) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

class FolderStore : public CertStore {
 public:
  explicit FolderStore(std::string dir) : dir_(std::move(dir)) {}

  absl::StatusOr<std::vector<std::shared_ptr<const StoreCertificate>>> CertificatesWithKey()
      const override {
    std::vector<std::shared_ptr<const StoreCertificate>> out;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return out;
      return velmor::ErrnoError("open", dir_, errno);
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && absl::EndsWith(name, ".crt")) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string base = dir_ + "/" + name.substr(0, name.size() - 4);
      auto pem = velmor::ReadFile(base + ".crt");
      if (!pem.ok()) continue;
      BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      ERR_clear_error();
      // A file that is not a certificate is not part of the store.
      if (!cert) continue;
      EvpPkeyPtr key = MatchingKey(base + ".key", cert.get());
      if (!key) continue;
      out.push_back(std::make_shared<FolderCertificate>(ToDer(cert.get()), std::move(key)));
    }
    return out;
  }

 private:
  std::string dir_;
};

}  // namespace

std::string_view HashName(HashFunction hash) {
  switch (hash) {
    case HashFunction::kSHA1:
      return "SHA-1";
    case HashFunction::kSHA224:
      return "SHA-224";
    case HashFunction::kSHA256:
      return "SHA-256";
    case HashFunction::kSHA384:
      return "SHA-384";
    case HashFunction::kSHA512:
      return "SHA-512";
    case HashFunction::kUnknown:
      break;
  }
  return "unknown hash";
}

std::string SystemStoreDir(std::string_view location) {
  if (location == "LOCAL_MACHINE") return velmor::GetDataDir({"certstore", "LOCAL_MACHINE", "MY"});
  if (location == "CURRENT_USER") {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
      base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
      base = std::string(home) + "/.local/share";
    }
    return velmor::JoinPath({base, "Velmor", "certstore", "CURRENT_USER", "MY"});
  }
  return "";
}

std::unique_ptr<CertStore> OpenFolderStore(std::string dir) {
  return std::make_unique<FolderStore>(std::move(dir));
}

absl::StatusOr<std::unique_ptr<CertStore>> OpenSystemStore(std::string_view location) {
  const std::string dir = SystemStoreDir(location);
  if (dir.empty()) return absl::UnknownError("unsupported certificate store");
  return OpenFolderStore(dir);
}

}  // namespace mtls
