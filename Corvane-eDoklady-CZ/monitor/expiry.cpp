/*
 * Reads when certificates and revocation lists end and turns those times into a metric, log lines
 * and a list of what is still valid. The readers parse PEM text with OpenSSL and give seconds
 * since the epoch, or an error status. CheckCertificates calls each watched entry's reader, sets
 * its gauge and passes the time to NoticeFor, which decides between silence, a warning and an
 * error. The caller supplies the current time, so one round judges every entry by the same clock.
 */
#include "monitor/expiry.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "mTLS/openssl_util.h"
#include "mTLS/signer.h"
#include "velmor/files.h"

namespace corvane {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The null test comes first because ASN1_TIME_to_tm takes null as the current time. A revocation
// list may leave out its next update, and would then seem to end right now.
absl::StatusOr<int64_t> SecondsOf(const ASN1_TIME* time, const char* what) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return absl::InvalidArgumentError(absl::StrCat(what, ": unreadable time"));
  }
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::string Date(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return absl::StrFormat("%02d.%02d.%04d %02d:%02d UTC", tm.tm_mday, tm.tm_mon + 1,
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace

absl::StatusOr<int64_t> CertificateNotAfter(std::string_view pem) {
  const velmor::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The BIO reads straight from `pem` without copying it, so the text has to outlive the BIO.
  const velmor::X509Ptr cert(
      bio == nullptr ? nullptr : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return absl::InvalidArgumentError("no PEM certificate");
  return SecondsOf(X509_get0_notAfter(cert.get()), "certificate");
}

absl::StatusOr<int64_t> StoreCertificateNotAfter(std::string_view location,
                                                 const std::string& common_name) {
  const absl::StatusOr<mtls::CertificateFiles> files =
      mtls::FindCertificateFiles(location, common_name);
  if (!files.ok()) return files.status();
  const absl::StatusOr<std::string> pem = velmor::ReadFile(files->certificate);
  if (!pem.ok()) return pem.status();
  return CertificateNotAfter(*pem);
}

absl::StatusOr<int64_t> RevocationListNextUpdate(std::string_view pem) {
  const velmor::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const velmor::X509CrlPtr crl(
      bio == nullptr ? nullptr : PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  if (crl == nullptr) return absl::InvalidArgumentError("no PEM revocation list");
  return SecondsOf(X509_CRL_get0_nextUpdate(crl.get()), "revocation list");
}

std::optional<ExpiryNotice> NoticeFor(const WatchedCertificate& certificate, int64_t not_after,
                                      int64_t now) {
  const int64_t left = not_after - now;
  // The bound itself counts: with 30 warning days, 2,592,000 seconds left gives a notice and
  // 2,592,001 gives none.
  if (left > certificate.warning_days * kSecondsPerDay) return std::nullopt;
  // Days are rounded up: 90,000 seconds (25 hours) gives 176,399 / 86,400 = 2 days, and a single
  // second gives 1, so "in 0 days" never appears.
  const std::string when =
      left <= 0 ? absl::StrCat("ended on ", Date(not_after))
                : absl::StrCat("ends on ", Date(not_after), " (in ",
                               (left + kSecondsPerDay - 1) / kSecondsPerDay, " days)");
  return ExpiryNotice{left <= certificate.error_days * kSecondsPerDay,
                      absl::StrCat(certificate.what, " ", when, ": ", certificate.remedy)};
}

std::vector<std::string> CheckCertificates(const std::vector<WatchedCertificate>& watched,
                                           int64_t now, bool log_notices, Logger& logger,
                                           Metrics& metrics) {
  prometheus::Family<prometheus::Gauge>& gauge =
      metrics.Gauge("corvane_certificate_not_after_seconds",
                    "End of validity of each certificate in use, seconds since the epoch");
  std::vector<std::string> valid;
  for (const WatchedCertificate& certificate : watched) {
    // An entry that cannot be read is left out of the result, and its gauge is not touched in this
    // round.
    const absl::StatusOr<int64_t> end = certificate.not_after();
    if (!end.ok()) {
      if (log_notices) {
        logger.Error(absl::StrCat("Cannot read the end of validity of ", certificate.what, ": ",
                                  end.status().message()));
      }
      continue;
    }
    // Add returns the existing gauge for a label it already knows, so repeated checks update one
    // series.
    gauge.Add({{"certificate", certificate.label}}).Set(static_cast<double>(*end));
    // An end equal to `now` is no longer valid, in line with NoticeFor, which words it as ended.
    if (*end > now) valid.push_back(certificate.label);
    if (!log_notices) continue;
    if (const std::optional<ExpiryNotice> notice = NoticeFor(certificate, *end, now)) {
      if (notice->error) {
        logger.Error(notice->text);
      } else {
        logger.Warning(notice->text);
      }
    }
  }
  return valid;
}

}  // namespace corvane
