// The CertificateStore service: the usable client certificates of the machine's store, and
// the choice of the one presented to eDoklady.
#pragma once

#include "Corvane-eDoklady-CZ.grpc.pb.h"
#include "site/context.h"

namespace corvane {

// Stateless; every call works on the context's configuration and logger.
class grpcCertificateStore final : public CertificateStore::Service {
 public:
  explicit grpcCertificateStore(Context& site) : site_(site) {}

  grpc::Status ListCertificates(grpc::ServerContext*, const Empty* request,
                                Certificates* response) override;
  grpc::Status SetCertificate(grpc::ServerContext*, const Certificate* request,
                              Empty* response) override;
  grpc::Status GetCertificate(grpc::ServerContext*, const Empty* request,
                              Certificate* response) override;

 private:
  Context& site_;
};

}  // namespace corvane
