#include "mTLS/signer.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "absl/strings/str_format.h"
#include "mTLS/openssl_util.h"

namespace mtls {
namespace {

// Whole seconds since the epoch of an ASN.1 time; nullopt when it cannot be read.
std::optional<int64_t> EpochOf(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters: ASN1_TIME_to_tm reads a null time as the current time, so a missing
  // bound would pass as now.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The fields are in UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

bool ValidNow(X509* cert) {
  const int64_t now = std::time(nullptr);
  const auto not_before = EpochOf(X509_get0_notBefore(cert));
  const auto not_after = EpochOf(X509_get0_notAfter(cert));
  // Both bounds are inclusive, and a bound that cannot be read makes the certificate invalid.
  return not_before && not_after && *not_before <= now && now <= *not_after;
}

struct Usable {
  std::shared_ptr<const StoreCertificate> cert;
  std::string common_name;
};

// The certificates of `location` that parse and are valid now, in store order; stops
// after the first whose common name is `*stop_at` when that is given.
absl::StatusOr<std::vector<Usable>> WalkUsable(std::string_view location,
                                               const std::string* stop_at) {
  auto store = OpenSystemStore(location);
  if (!store.ok()) return store.status();
  auto all = (*store)->CertificatesWithKey();
  if (!all.ok()) return all.status();
  std::vector<Usable> out;
  for (auto& cert : *all) {
    X509* x509 = cert->Parsed();
    if (x509 == nullptr || !ValidNow(x509)) continue;
    out.push_back({std::move(cert), SubjectCommonName(x509)});
    if (stop_at != nullptr && out.back().common_name == *stop_at) break;
  }
  return out;
}

}  // namespace

std::string SubjectCommonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Each search resumes after the index it is given, and -1 starts at the beginning. With common
  // names at indexes 0, 2 and 3, `last` ends as 3; with none it stays -1.
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

absl::StatusOr<std::shared_ptr<const windowSigner>> windowSigner::Make(
    std::shared_ptr<const StoreCertificate> cert) {
  if (cert->Parsed() == nullptr) return absl::UnknownError("x509: malformed certificate");
  return std::shared_ptr<const windowSigner>(new windowSigner(std::move(cert)));
}

EVP_PKEY* windowSigner::Public() const { return X509_get0_pubkey(cert_->Parsed()); }

std::shared_ptr<X509> windowSigner::Certificate() const {
  return std::shared_ptr<X509>(cert_, cert_->Parsed());
}

absl::StatusOr<std::string> windowSigner::Sign(std::string_view digest,
                                               const SignerOpts& opts) const {
  // The order of these checks decides the message when several options are wrong: SHA-1 with a
  // salt length of 20 is reported for its salt.
  if (!opts.pss_salt_length) {
    return absl::UnknownError(absl::StrFormat("unknown hash function %s", HashName(opts.hash)));
  }
  if (*opts.pss_salt_length != kPSSSaltLengthEqualsHash) {
    return absl::UnknownError(absl::StrFormat("unsupported salt length %d", *opts.pss_salt_length));
  }
  if (opts.hash != HashFunction::kSHA256 && opts.hash != HashFunction::kSHA384 &&
      opts.hash != HashFunction::kSHA512) {
    return absl::UnknownError(absl::StrFormat("unsupported hash function %s", HashName(opts.hash)));
  }
  return cert_->SignPSS(opts.hash, digest);
}

absl::StatusOr<TLSClientCertificate> SystemSigner::GetClientCertificate(
    std::span<const uint16_t> server_schemes) const {
  const bool pss = std::any_of(server_schemes.begin(), server_schemes.end(), [](uint16_t s) {
    return std::find(std::begin(kRSAPSSSchemes), std::end(kRSAPSSSchemes), s) !=
           std::end(kRSAPSSSchemes);
  });
  if (!pss) return absl::UnknownError("unsupported signature scheme");
  auto usable = WalkUsable(CertStoreName, &CommonName);
  if (!usable.ok()) return usable.status();
  if (usable->empty() || usable->back().common_name != CommonName) {
    return absl::UnknownError("certificate not found");
  }
  auto signer = windowSigner::Make(usable->back().cert);
  if (!signer.ok()) return signer.status();
  TLSClientCertificate out;
  out.chain.push_back((*signer)->Encoding());
  out.leaf = (*signer)->Certificate();
  out.private_key = *std::move(signer);
  out.supported_signature_algorithms.assign(std::begin(kRSAPSSSchemes), std::end(kRSAPSSSchemes));
  return out;
}

absl::StatusOr<std::vector<std::string>> ListCertificates(std::string_view location) {
  auto usable = WalkUsable(location, nullptr);
  if (!usable.ok()) return usable.status();
  std::vector<std::string> names;
  for (const Usable& u : *usable) names.push_back(u.common_name);
  return names;
}

absl::StatusOr<CertificateFiles> FindCertificateFiles(std::string_view location,
                                                      const std::string& common_name) {
  auto usable = WalkUsable(location, &common_name);
  if (!usable.ok()) return usable.status();
  if (usable->empty() || usable->back().common_name != common_name) {
    return absl::NotFoundError("certificate not found");
  }
  // Files() is optional, because a store's keys need not be files.
  std::optional<CertificateFiles> files = usable->back().cert->Files();
  if (!files) return absl::UnknownError("certificate has no key file");
  return *std::move(files);
}

}  // namespace mtls
