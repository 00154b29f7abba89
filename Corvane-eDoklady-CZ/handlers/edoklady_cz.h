// The eDokladyCZ service over gRPC: verification transactions, counters and their QR codes,
// each call checked against the access rules, logged as received and handed to the
// eDoklady operations.
#pragma once

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "service/edoklady_operations.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the operations are. Every call is started on the server's thread that
// received it and answered from whichever thread its operation ends on: no call holds a
// thread while it waits for eDoklady, a client's lock or the registry.
class grpcEDokladyCZ final : public eDokladyCZ::CallbackService {
 public:
  // `site` and `operations` must outlive the service.
  grpcEDokladyCZ(Context& site, EDokladyOperations& operations)
      : site_(site), operations_(operations) {}

  grpc::ServerUnaryReactor* StartServerTransaction(grpc::CallbackServerContext* context,
                                                   const TransactionRequest* request,
                                                   Transaction* response) override;
  grpc::ServerUnaryReactor* GetServerTransaction(grpc::CallbackServerContext* context,
                                                 const ClientID* request,
                                                 Transaction* response) override;
  grpc::ServerUnaryReactor* GetQRCode(grpc::CallbackServerContext* context, const ClientID* request,
                                      QRCode* response) override;
  grpc::ServerUnaryReactor* GetNewQRCode(grpc::CallbackServerContext* context,
                                         const ClientID* request, QRCode* response) override;
  grpc::ServerUnaryReactor* ListVirtualServices(grpc::CallbackServerContext* context,
                                                const Empty* request,
                                                VirtualServices* response) override;
  grpc::ServerUnaryReactor* CreateVirtualService(grpc::CallbackServerContext* context,
                                                 const VirtualService* request,
                                                 VirtualService* response) override;
  grpc::ServerUnaryReactor* DeleteVirtualService(grpc::CallbackServerContext* context,
                                                 const VirtualService* request,
                                                 Empty* response) override;
  grpc::ServerUnaryReactor* GetVirtualService(grpc::CallbackServerContext* context,
                                              const ClientID* request,
                                              VirtualService* response) override;
  grpc::ServerUnaryReactor* UpdateVirtualService(grpc::CallbackServerContext* context,
                                                 const ClientID* request,
                                                 VirtualService* response) override;

 private:
  Context& site_;
  EDokladyOperations& operations_;
};

}  // namespace corvane
