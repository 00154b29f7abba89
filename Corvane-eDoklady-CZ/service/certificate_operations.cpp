/*
 * Reads the machine's certificate store and switches or reports the certificate name held in the
 * site configuration. ListCertificates does not touch the configuration, while SetCertificate and
 * GetCertificate meet only there, so a name set by one is what the other returns next.
 */
#include "service/certificate_operations.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "mTLS/signer.h"
#include "monitor/expiry.h"

namespace corvane {

absl::Status CertificateOperations::ListCertificates(Certificates* answer) {
  Logger& log = site_.logger();
  absl::StatusOr<std::vector<std::string>> names = mtls::ListCertificates("LOCAL_MACHINE");
  if (!names.ok()) {
    log.Error(absl::StrCat("GRPC-ListCertificates error: ", names.status().message()));
    return names.status();
  }
  // The two lists run in parallel: entry i of notafter belongs to entry i of certificates, so
  // every added name needs exactly one added end.
  answer->add_certificates(kSpecimenCommonName);
  answer->add_notafter(0);
  for (const std::string& name : *names) {
    log.Info(absl::StrCat("GRPC-ListCertificates: ", name));
    answer->add_certificates(name);
    const absl::StatusOr<int64_t> not_after = StoreCertificateNotAfter("LOCAL_MACHINE", name);
    answer->add_notafter(not_after.ok() ? *not_after : 0);
  }
  return absl::OkStatus();
}

absl::Status CertificateOperations::SetCertificate(const Certificate& request,
                                                   const Caller& caller) {
  // The configuration is shared, so a copy is changed and then put in its place.
  tConfig config = *site_.config();
  config.eDoklady.certificateCommonName = request.commonname();
  site_.set_config(std::move(config));
  audit_.CertificateSet(caller, request.commonname());
  // A failed save is logged by configSave; the name is then held in memory only.
  (void)site_.configSave();
  return absl::OkStatus();
}

absl::Status CertificateOperations::GetCertificate(Certificate* answer) const {
  answer->set_commonname(site_.config()->eDoklady.certificateCommonName);
  return absl::OkStatus();
}

}  // namespace corvane
