// The eDokladyCZ service: verification transactions, counters and their QR codes. The calls
// are translated onto an eDoklady backend: the eDoklady API, or the specimen person while the
// reserved specimen certificate name is configured.
#pragma once

#include "Corvane-eDoklady-CZ.grpc.pb.h"
#include "backend/api_backend.h"
#include "backend/specimen_backend.h"
#include "handlers/audit.h"
#include "host/context.h"

namespace corvane {

// Thread-safe, as both backends are.
class grpcEDokladyCZ final : public eDokladyCZ::Service {
 public:
  // The context's registry must be set.
  explicit grpcEDokladyCZ(Context& ctx);

  grpc::Status StartServerTransaction(grpc::ServerContext* context,
                                      const TransactionRequest* request,
                                      Transaction* response) override;
  grpc::Status GetServerTransaction(grpc::ServerContext* context, const ClientID* request,
                                    Transaction* response) override;
  grpc::Status GetQRCode(grpc::ServerContext*, const ClientID* request, QRCode* response) override;
  grpc::Status GetNewQRCode(grpc::ServerContext*, const ClientID* request,
                            QRCode* response) override;
  grpc::Status ListVirtualServices(grpc::ServerContext*, const Empty* request,
                                   VirtualServices* response) override;
  grpc::Status CreateVirtualService(grpc::ServerContext*, const VirtualService* request,
                                    VirtualService* response) override;
  grpc::Status DeleteVirtualService(grpc::ServerContext*, const VirtualService* request,
                                    Empty* response) override;
  grpc::Status GetVirtualService(grpc::ServerContext*, const ClientID* request,
                                 VirtualService* response) override;
  grpc::Status UpdateVirtualService(grpc::ServerContext*, const ClientID* request,
                                    VirtualService* response) override;

 private:
  // The backend that serves a call made under `config`; decided afresh for every call, so
  // that a certificate change takes effect at once.
  EDokladyBackend& BackendFor(const tConfig& config);

  Context& ctx_;
  Audit audit_;
  ApiBackend api_;
  SpecimenBackend specimen_;
};

}  // namespace corvane
