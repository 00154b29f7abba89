#include "handlers/certificate_store.h"

#include "absl/strings/str_cat.h"
#include "handlers/status.h"
#include "mTLS/signer.h"

namespace corvane {

grpc::Status grpcCertificateStore::ListCertificates(grpc::ServerContext* context,
                                                    const Empty* request, Certificates* response) {
  if (grpc::Status denied =
          site_.access().Check(context, "/CertificateStore/ListCertificates", *request);
      !denied.ok()) {
    return denied;
  }
  Logger& log = site_.logger();
  log.Info(absl::StrCat("GRPC-ListCertificates received: ", request->ShortDebugString()));
  response->add_certificates(kSpecimenCommonName);
  absl::StatusOr<std::vector<std::string>> names = mtls::ListCertificates("LOCAL_MACHINE");
  if (!names.ok()) {
    log.Error(absl::StrCat("GRPC-ListCertificates error: ", names.status().message()));
    response->Clear();
    return Failed(names.status());
  }
  for (const std::string& name : *names) {
    log.Info(absl::StrCat("GRPC-ListCertificates: ", name));
    response->add_certificates(name);
  }
  return grpc::Status::OK;
}

grpc::Status grpcCertificateStore::SetCertificate(grpc::ServerContext* context,
                                                  const Certificate* request, Empty*) {
  if (grpc::Status denied =
          site_.access().Check(context, "/CertificateStore/SetCertificate", *request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-SetCertificate received: ", request->ShortDebugString()));
  tConfig config = *site_.config();
  config.eDoklady.certificateCommonName = request->commonname();
  site_.set_config(std::move(config));
  // A failed save is logged by configSave; the name is then held in memory only.
  (void)site_.configSave();
  return grpc::Status::OK;
}

grpc::Status grpcCertificateStore::GetCertificate(grpc::ServerContext* context,
                                                  const Empty* request, Certificate* response) {
  if (grpc::Status denied =
          site_.access().Check(context, "/CertificateStore/GetCertificate", *request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-GetCertificate received: ", request->ShortDebugString()));
  response->set_commonname(site_.config()->eDoklady.certificateCommonName);
  return grpc::Status::OK;
}

}  // namespace corvane
