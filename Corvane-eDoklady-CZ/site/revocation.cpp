/*
 * Answers whether a certificate is withdrawn by a CRL file that is opened again at each call.
 * Revoked asks Current for the parsed list; Current reuses the cached one while the file's version
 * is unchanged and settled, and otherwise reads, parses and verifies it anew. Faults of the
 * contents are cached with the version, while the list's dates are checked in Revoked each time,
 * since they pass without the file changing. The mutex guards only the cached pointer, so two
 * callers may parse the same version at once.
 */
#include "site/revocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "mTLS/file_version.h"
#include "mTLS/openssl_util.h"
#include "velmor/files.h"
#include "velmor/openssl.h"

namespace corvane {
namespace {

// The text is copied out before `bio` frees the buffer that `data` points into.
std::string TimeText(const ASN1_TIME* t) {
  const velmor::BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return "?";
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A reference to `cert` of the caller's own.
velmor::X509Ptr OwnReference(X509* cert) {
  // The added count is the one that the returned pointer releases, so the caller's reference is
  // left as it was.
  X509_up_ref(cert);
  return velmor::X509Ptr(cert);
}

}  // namespace

// One version of the file: its parsed list, or why it is unusable.
struct RevocationList::Parsed {
  mtls::FileVersion version;
  // Current reuses a cached result only when this is true; otherwise the next call reads the file
  // again even if the version compares equal.
  bool settled = false;
  velmor::X509CrlPtr crl;
  // Must be looked at before `crl`, which is null when no list could be parsed.
  absl::Status problem;
};

RevocationList::RevocationList(std::string path, X509* ca)
    : path_(std::move(path)), ca_(OwnReference(ca)) {}

absl::StatusOr<std::shared_ptr<const RevocationList::Parsed>> RevocationList::Current() const {
  const auto fail = [&](const std::string& why) {
    return absl::FailedPreconditionError(absl::StrCat("clientCRLFile ", path_, ": ", why));
  };
  // Only a regular file, never through a link, and without waiting on a FIFO put there: a
  // call must never hang on the list.
  struct stat st;
  const absl::StatusOr<int> opened = velmor::OpenRegularFile(path_, O_RDONLY, 0, &st);
  if (!opened.ok()) {
    // The prefix is cut off because `fail` already names the path.
    return fail(absl::StrCat("open: ", absl::StripPrefix(opened.status().message(),
                                                         absl::StrCat("open ", path_, ": "))));
  }
  const int fd = *opened;
  // Taken before the contents are read, so a change during the read is not cached under the newer
  // version.
  const mtls::FileVersion version(st);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cached_ != nullptr && cached_->settled && cached_->version == version) {
      close(fd);
      return cached_;
    }
  }
  auto parsed = std::make_shared<Parsed>(Parsed{version, mtls::Settled(version), nullptr, {}});
  std::string text;
  char buf[8192];
  ssize_t n;
  // A read interrupted by a signal is repeated; 0 is the end of the file.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  // Saved first, since close may overwrite errno.
  const int read_errno = errno;
  close(fd);
  // Nothing is cached on a read error, so the next call tries again.
  if (n < 0) return fail(absl::StrCat("read: ", std::strerror(read_errno)));

  // OpenSSL keeps its errors in a queue per thread. It is emptied before and after parsing, so
  // that a bad list leaves nothing behind for other OpenSSL calls on this thread.
  ERR_clear_error();
  const velmor::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  parsed->crl.reset(bio == nullptr ? nullptr
                                   : PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  if (parsed->crl == nullptr) {
    parsed->problem = fail("no PEM certificate revocation list in it");
  } else if (X509_NAME_cmp(X509_CRL_get_issuer(parsed->crl.get()),
                           X509_get_subject_name(ca_.get())) != 0 ||
             X509_CRL_verify(parsed->crl.get(), X509_get0_pubkey(ca_.get())) != 1) {
    parsed->problem = fail("not signed by the site CA (clientCAFile)");
  } else if (X509_CRL_get0_nextUpdate(parsed->crl.get()) == nullptr) {
    // Refusing such a list here lets Revoked use the date without a null check.
    parsed->problem = fail("the list names no date of its next update");
  }
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  cached_ = parsed;
  return cached_;
}

absl::StatusOr<bool> RevocationList::Revoked(X509* cert) const {
  absl::StatusOr<std::shared_ptr<const Parsed>> current = Current();
  if (!current.ok()) return current.status();
  const Parsed& list = **current;
  if (!list.problem.ok()) return list.problem;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list.crl.get());
  // The comparison gives a negative value for a time that has passed and 0 for one it cannot read,
  // so an unreadable date refuses the list as well.
  if (X509_cmp_current_time(next) <= 0) {
    return absl::FailedPreconditionError(absl::StrCat(
        "clientCRLFile ", path_, ": expired at ", TimeText(next), " (sign it anew: Selvig crl)"));
  }
  const ASN1_TIME* last = X509_CRL_get0_lastUpdate(list.crl.get());
  if (X509_cmp_current_time(last) > 0) {
    return absl::FailedPreconditionError(
        absl::StrCat("clientCRLFile ", path_, ": not valid before ", TimeText(last)));
  }
  X509_REVOKED* entry = nullptr;
  // OpenSSL returns 0 for a certificate not listed and 2 for an entry with the reason
  // removeFromCRL; only 1 means withdrawn.
  return X509_CRL_get0_by_cert(list.crl.get(), &entry, cert) == 1;
}

}  // namespace corvane
