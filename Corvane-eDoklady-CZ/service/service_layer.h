// The service layer as the gateway runs it: one audit trail (in the log and in its own file
// in the data folder), the two eDoklady backends (the
// eDoklady API over the site's registry and eDoklady client, and the specimen person), and
// the operations of the three gRPC services on them.
#pragma once

#include "backend/api_backend.h"
#include "backend/specimen_backend.h"
#include "monitor/health.h"
#include "monitor/metrics.h"
#include "service/audit.h"
#include "service/certificate_operations.h"
#include "service/edoklady_operations.h"
#include "service/info_operations.h"
#include "service/metered_transport.h"
#include "service/verification_metrics.h"
#include "site/context.h"

namespace corvane {

class ServiceLayer {
 public:
  // `site`, `metrics` and `edoklady_health` must outlive the layer; the site's registry must
  // be set. The verifications and every request to eDoklady are counted in `metrics`;
  // whether eDoklady answers is told to `edoklady_health`. Requests to eDoklady go through a
  // circuit breaker that holds them back while eDoklady is slow or unavailable.
  ServiceLayer(Context& site, Metrics& metrics, EDokladyHealth& edoklady_health);
  ServiceLayer(const ServiceLayer&) = delete;
  ServiceLayer& operator=(const ServiceLayer&) = delete;

  EDokladyOperations& edoklady() { return edoklady_; }
  InfoOperations& info() { return info_; }
  CertificateOperations& certificates() { return certificates_; }
  // Whether requests to eDoklady are being held back.
  edoklady::BreakerState edoklady_circuit() const { return edoklady_breaker_.State(); }

 private:
  AuditFile audit_file_;
  Audit audit_;
  MeteredTransport edoklady_road_;
  CircuitReport edoklady_circuit_report_;
  edoklady::CircuitBreaker edoklady_breaker_;
  VerificationMetrics verifications_;
  ApiBackend api_;
  SpecimenBackend specimen_;
  EDokladyOperations edoklady_;
  InfoOperations info_;
  CertificateOperations certificates_;
};

}  // namespace corvane
