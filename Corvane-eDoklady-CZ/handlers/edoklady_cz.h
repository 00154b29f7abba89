// The eDokladyCZ service over gRPC: verification transactions, counters and their QR codes,
// each call checked against the access rules, logged as received and handed to the
// eDoklady operations.
#pragma once

#include "handlers/call_pool.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "service/edoklady_operations.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the operations are. The operations, which may wait for eDoklady, run on
// the service's own threads (`threads` of them), never on the server's.
class grpcEDokladyCZ final : public eDokladyCZ::CallbackService {
 public:
  // `site` and `operations` must outlive the service.
  grpcEDokladyCZ(Context& site, EDokladyOperations& operations, int threads)
      : site_(site), operations_(operations), pool_(threads) {}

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
  CallPool pool_;
};

}  // namespace corvane
