// The Linux certificate store: one folder of PEM files per store location.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "absl/strings/match.h"
#include "mTLS/cert_store.h"
#include "mTLS/file_version.h"
#include "mTLS/openssl_util.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mtls {
namespace {

class FolderCertificate : public StoreCertificate {
 public:
  FolderCertificate(std::string base, velmor::X509Ptr cert, velmor::EvpPkeyPtr key)
      : base_(std::move(base)),
        der_(ToDer(cert.get())),
        cert_(std::move(cert)),
        key_(std::move(key)) {}

  const std::string& Encoding() const override { return der_; }
  X509* Parsed() const override { return cert_.get(); }

  std::optional<CertificateFiles> Files() const override {
    return CertificateFiles{base_ + ".crt", base_ + ".key"};
  }

  absl::StatusOr<std::string> SignPSS(HashFunction hash, std::string_view digest) const override {
    const EVP_MD* md = HashMd(hash);
    if (md == nullptr) return OpenSSLError("unsupported hash function");
    velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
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
  std::string base_;  // the path of NAME without extension
  std::string der_;
  velmor::X509Ptr cert_;
  velmor::EvpPkeyPtr key_;
};

// The key of NAME.key when it parses and matches `cert` (its mode is checked by the caller).
velmor::EvpPkeyPtr MatchingKey(const std::string& path, X509* cert) {
  auto pem = velmor::ReadFile(path);
  if (!pem.ok()) return nullptr;
  velmor::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  velmor::EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

// NAME.crt with its key, or null when the pair is not a certificate with a matching key.
std::shared_ptr<const StoreCertificate> ParsePair(const std::string& base) {
  auto pem = velmor::ReadFile(base + ".crt");
  if (!pem.ok()) return nullptr;
  velmor::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  velmor::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  // A file that is not a certificate is not part of the store.
  if (!cert) return nullptr;
  velmor::EvpPkeyPtr key = MatchingKey(base + ".key", cert.get());
  if (!key) return nullptr;
  return std::make_shared<FolderCertificate>(base, std::move(cert), std::move(key));
}

// Pairs already parsed, by the versions of their two files, so that a handshake does not
// parse a key that has not changed; a renewed file is parsed again at the next handshake.
// Process-wide, because each handshake opens the store afresh.
class ParsedPairs {
 public:
  static ParsedPairs& Get() {
    static auto* pairs = new ParsedPairs;
    return *pairs;
  }

  // The pair of `base` with its two files at these versions; null when it is not usable.
  std::shared_ptr<const StoreCertificate> Find(const std::string& base, const FileVersion& crt,
                                               const FileVersion& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = pairs_.find(base);
          it != pairs_.end() && it->second.crt == crt && it->second.key == key) {
        return it->second.cert;
      }
    }
    std::shared_ptr<const StoreCertificate> cert = ParsePair(base);
    std::lock_guard<std::mutex> lock(mu_);
    if (Settled(crt) && Settled(key)) {
      pairs_.insert_or_assign(base, Entry{crt, key, cert});
    } else {
      pairs_.erase(base);
    }
    return cert;
  }

  // Forgets the pairs directly in `dir` that are not among `bases` (sorted): files that
  // went away.
  void Keep(const std::string& dir, const std::vector<std::string>& bases) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string prefix = dir + "/";
    for (auto it = pairs_.lower_bound(prefix);
         it != pairs_.end() && it->first.starts_with(prefix);) {
      const bool other_dir = it->first.find('/', prefix.size()) != std::string::npos;
      const bool seen = std::binary_search(bases.begin(), bases.end(), it->first);
      it = other_dir || seen ? std::next(it) : pairs_.erase(it);
    }
  }

 private:
  struct Entry {
    FileVersion crt, key;
    std::shared_ptr<const StoreCertificate> cert;
  };
  std::mutex mu_;
  std::map<std::string, Entry> pairs_;  // by the path of NAME without extension
};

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
    std::vector<std::string> bases;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && absl::EndsWith(name, ".crt")) {
        bases.push_back(dir_ + "/" + name.substr(0, name.size() - 4));
      }
    }
    closedir(d);
    std::sort(bases.begin(), bases.end());
    ParsedPairs& pairs = ParsedPairs::Get();
    pairs.Keep(dir_, bases);
    for (const std::string& base : bases) {
      struct stat crt, key;
      if (stat((base + ".crt").c_str(), &crt) != 0 || !S_ISREG(crt.st_mode)) continue;
      // The key must be private to its owner.
      if (stat((base + ".key").c_str(), &key) != 0 || !S_ISREG(key.st_mode) ||
          (key.st_mode & 077) != 0) {
        continue;
      }
      if (auto cert = pairs.Find(base, FileVersion(crt), FileVersion(key))) {
        out.push_back(std::move(cert));
      }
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
