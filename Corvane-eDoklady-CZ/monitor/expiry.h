// The end of validity of the certificates the gateway relies on, and the log lines that
// warn before one ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "common/logger.h"
#include "monitor/metrics.h"

namespace corvane {

inline constexpr int64_t kExpiryWarningDays = 30;
inline constexpr int64_t kExpiryErrorDays = 7;
// The revocation list lives 30 days and is signed anew daily (at least weekly).
inline constexpr int64_t kRevocationListWarningDays = 14;
inline constexpr int64_t kRevocationListErrorDays = 7;

// The end of validity (seconds since the epoch) of the first certificate in `pem`.
absl::StatusOr<int64_t> CertificateNotAfter(std::string_view pem);
// The end of validity of the certificate that the machine's store `location`
// ("LOCAL_MACHINE") lists under `common_name`: the one presented to eDoklady under that name.
absl::StatusOr<int64_t> StoreCertificateNotAfter(std::string_view location,
                                                 const std::string& common_name);
// When the revocation list in `pem` ends (its next update, seconds since the epoch).
absl::StatusOr<int64_t> RevocationListNextUpdate(std::string_view pem);

// One certificate (or revocation list) in use.
struct WatchedCertificate {
  std::string label;   // its metric label: "edoklady_client", "tls_server", ...
  std::string what;    // how the log names it
  std::string remedy;  // what the administrator does before it ends
  std::function<absl::StatusOr<int64_t>()> not_after;  // read afresh at every check
  // When its notices begin. Something renewed long before its end (a revocation list
  // signed anew every day or week) warns later, so that a renewal that runs as planned
  // never warns.
  int64_t warning_days = kExpiryWarningDays;
  int64_t error_days = kExpiryErrorDays;
};

// A certificate that ends within its warning_days gives a warning line, within its
// error_days (or ended) an error line; both say what to do.
struct ExpiryNotice {
  bool error = false;
  std::string text;
};
std::optional<ExpiryNotice> NoticeFor(const WatchedCertificate& certificate, int64_t not_after,
                                      int64_t now);

// Reads the end of every certificate of `watched`, sets the gauge
// corvane_certificate_not_after_seconds{certificate=label} and, when `log_notices`, logs
// each notice (and each certificate that cannot be read, as an error). Returns the labels
// of the certificates that are readable and valid at `now`.
std::vector<std::string> CheckCertificates(const std::vector<WatchedCertificate>& watched,
                                           int64_t now, bool log_notices, Logger& logger,
                                           Metrics& metrics);

}  // namespace corvane
