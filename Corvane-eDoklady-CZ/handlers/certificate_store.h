// The CertificateStore service: the usable client certificates of the machine's store, and
// the choice of the one presented to eDoklady.
#pragma once

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "service/certificate_operations.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the operations are: each call is checked, logged and handed to them.
class grpcCertificateStore final : public CertificateStore::CallbackService {
 public:
  // `site` and `operations` must outlive the service.
  grpcCertificateStore(Context& site, CertificateOperations& operations)
      : site_(site), operations_(operations) {}

  grpc::ServerUnaryReactor* ListCertificates(grpc::CallbackServerContext*, const Empty* request,
                                             Certificates* response) override;
  grpc::ServerUnaryReactor* SetCertificate(grpc::CallbackServerContext*, const Certificate* request,
                                           Empty* response) override;
  grpc::ServerUnaryReactor* GetCertificate(grpc::CallbackServerContext*, const Empty* request,
                                           Certificate* response) override;

 private:
  Context& site_;
  CertificateOperations& operations_;
};

}  // namespace corvane
