// The operations of the CertificateStore service, whoever calls them: the usable client
// certificates of the machine's store, and the choice of the one presented to eDoklady (a
// switch lands in the audit trail).
#pragma once

#include "absl/status/status.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "service/audit.h"
#include "service/caller.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the context is. Every operation fills its answer only on success and
// returns the error whose text the caller receives.
class CertificateOperations {
 public:
  // `site` and `audit` must outlive the operations.
  CertificateOperations(Context& site, Audit& audit) : site_(site), audit_(audit) {}

  // The specimen name first, then every certificate of the machine's store, each logged as
  // "GRPC-ListCertificates: <name>"; a failure is logged as "GRPC-ListCertificates error:".
  // Beside each name its end of validity: that of the certificate presented under the name,
  // 0 for the specimen and for one whose end cannot be read.
  absl::Status ListCertificates(Certificates* answer);
  // Configures the request's common name and saves the configuration. A failed save is
  // logged by the context; the name is then held in memory only and the call succeeds.
  absl::Status SetCertificate(const Certificate& request, const Caller& caller);
  // The configured common name.
  absl::Status GetCertificate(Certificate* answer) const;

 private:
  Context& site_;
  Audit& audit_;
};

}  // namespace corvane
