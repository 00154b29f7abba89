// The eDokladyCZ service over gRPC: verification transactions, counters and their QR codes,
// each call checked against the access rules, logged as received and handed to the
// eDoklady operations.
#pragma once

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "service/edoklady_operations.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the operations are.
class grpcEDokladyCZ final : public eDokladyCZ::Service {
 public:
  // `site` and `operations` must outlive the service.
  grpcEDokladyCZ(Context& site, EDokladyOperations& operations)
      : site_(site), operations_(operations) {}

  grpc::Status StartServerTransaction(grpc::ServerContext* context,
                                      const TransactionRequest* request,
                                      Transaction* response) override;
  grpc::Status GetServerTransaction(grpc::ServerContext* context, const ClientID* request,
                                    Transaction* response) override;
  grpc::Status GetQRCode(grpc::ServerContext* context, const ClientID* request,
                         QRCode* response) override;
  grpc::Status GetNewQRCode(grpc::ServerContext* context, const ClientID* request,
                            QRCode* response) override;
  grpc::Status ListVirtualServices(grpc::ServerContext* context, const Empty* request,
                                   VirtualServices* response) override;
  grpc::Status CreateVirtualService(grpc::ServerContext* context, const VirtualService* request,
                                    VirtualService* response) override;
  grpc::Status DeleteVirtualService(grpc::ServerContext* context, const VirtualService* request,
                                    Empty* response) override;
  grpc::Status GetVirtualService(grpc::ServerContext* context, const ClientID* request,
                                 VirtualService* response) override;
  grpc::Status UpdateVirtualService(grpc::ServerContext* context, const ClientID* request,
                                    VirtualService* response) override;

 private:
  Context& site_;
  EDokladyOperations& operations_;
};

}  // namespace corvane
