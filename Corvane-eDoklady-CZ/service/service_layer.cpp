/*
 * Wires the service layer together in one initialiser list. A request of the API backend meets the
 * circuit breaker first and the metered road after it, so one that is held back does not reach the
 * histogram.
 */
#include "service/service_layer.h"

namespace corvane {

// Members are built in the order the header declares them, and later ones take references to
// earlier ones, so that order must not change freely.
ServiceLayer::ServiceLayer(Context& site, Metrics& metrics, EDokladyHealth& edoklady_health)
    : audit_file_(site.data_dir() + "/" + AuditFile::kFileName, site.logger()),
      audit_(site.logger(), &audit_file_, &metrics, Audit::Limits()),
      edoklady_road_(site.edoklady(), metrics, edoklady_health),
      edoklady_circuit_report_(site.logger(), metrics),
      edoklady_breaker_(edoklady_road_, edoklady::BreakerOptions{}, edoklady_circuit_report_),
      verifications_(metrics),
      api_(site.registry(), edoklady_breaker_, site.logger(), site.data_dir()),
      specimen_(
          kSpecimenCommonName, site.data_dir(), [&site] { return site.specimen_qr_valid_to(); },
          [&site](velmor::Time t) { site.set_specimen_qr_valid_to(t); }),
      edoklady_(site, audit_, verifications_, api_, specimen_),
      info_(site, audit_),
      certificates_(site, audit_) {}

}  // namespace corvane
