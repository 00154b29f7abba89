#include "service/service_layer.h"

namespace corvane {

ServiceLayer::ServiceLayer(Context& site)
    : audit_file_(site.data_dir() + "/" + AuditFile::kFileName, site.logger()),
      audit_(site.logger(), &audit_file_),
      api_(site.registry(), site.edoklady(), site.logger(), site.data_dir()),
      specimen_(
          kSpecimenCommonName, site.data_dir(), [&site] { return site.specimen_qr_valid_to(); },
          [&site](velmor::Time t) { site.set_specimen_qr_valid_to(t); }),
      edoklady_(site, audit_, api_, specimen_),
      info_(site, audit_),
      certificates_(site, audit_) {}

}  // namespace corvane
