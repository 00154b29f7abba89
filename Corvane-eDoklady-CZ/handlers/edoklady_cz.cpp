/*
 * Connects the RPC methods of the service to the operations behind them. Each handler makes a
 * single call to Serve, giving it the site, the server context, the method's path and name, the
 * request and a lambda. The lambda receives the Caller from Serve and passes it to the operation,
 * along with the request and response where the method has them. The handlers keep no state
 * between calls, and the status Serve returns goes back to gRPC unchanged.
 */
#include "handlers/edoklady_cz.h"

#include "handlers/serve.h"

namespace corvane {

grpc::Status grpcEDokladyCZ::StartServerTransaction(grpc::ServerContext* context,
                                                    const TransactionRequest* request,
                                                    Transaction* response) {
  // Path and name are plain literals that the compiler does not compare with the method, so a
  // handler copied from another needs both changed by hand.
  return Serve(site_, context, "/eDokladyCZ/StartServerTransaction", "StartServerTransaction",
               *request, [&](const Caller& caller) {
                 return operations_.StartServerTransaction(*request, caller, response);
               });
}

grpc::Status grpcEDokladyCZ::GetServerTransaction(grpc::ServerContext* context,
                                                  const ClientID* request, Transaction* response) {
  return Serve(site_, context, "/eDokladyCZ/GetServerTransaction", "GetServerTransaction", *request,
               [&](const Caller& caller) {
                 // The lambda captures by reference and is valid only until this handler returns.
                 return operations_.GetServerTransaction(*request, caller, response);
               });
}

grpc::Status grpcEDokladyCZ::GetQRCode(grpc::ServerContext* context, const ClientID* request,
                                       QRCode* response) {
  return Serve(
      site_, context, "/eDokladyCZ/GetQRCode", "GetQRCode", *request,
      [&](const Caller& caller) { return operations_.GetQRCode(*request, caller, response); });
}

grpc::Status grpcEDokladyCZ::GetNewQRCode(grpc::ServerContext* context, const ClientID* request,
                                          QRCode* response) {
  // Request and response types equal those of GetQRCode, so a mix-up of the two operations would
  // still compile; the name called in the lambda decides.
  return Serve(
      site_, context, "/eDokladyCZ/GetNewQRCode", "GetNewQRCode", *request,
      [&](const Caller& caller) { return operations_.GetNewQRCode(*request, caller, response); });
}

grpc::Status grpcEDokladyCZ::ListVirtualServices(grpc::ServerContext* context, const Empty* request,
                                                 VirtualServices* response) {
  // The request is Empty, so the operation gets only the caller and the response to fill.
  return Serve(
      site_, context, "/eDokladyCZ/ListVirtualServices", "ListVirtualServices", *request,
      [&](const Caller& caller) { return operations_.ListVirtualServices(caller, response); });
}

grpc::Status grpcEDokladyCZ::CreateVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request,
                                                  VirtualService* response) {
  return Serve(site_, context, "/eDokladyCZ/CreateVirtualService", "CreateVirtualService", *request,
               [&](const Caller& caller) {
                 return operations_.CreateVirtualService(*request, caller, response);
               });
}

grpc::Status grpcEDokladyCZ::DeleteVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request, Empty*) {
  // The reply is Empty and left unnamed: the client learns the outcome from the status alone.
  return Serve(
      site_, context, "/eDokladyCZ/DeleteVirtualService", "DeleteVirtualService", *request,
      [&](const Caller& caller) { return operations_.DeleteVirtualService(*request, caller); });
}

grpc::Status grpcEDokladyCZ::GetVirtualService(grpc::ServerContext* context,
                                               const ClientID* request, VirtualService* response) {
  return Serve(site_, context, "/eDokladyCZ/GetVirtualService", "GetVirtualService", *request,
               [&](const Caller& caller) {
                 return operations_.GetVirtualService(*request, caller, response);
               });
}

grpc::Status grpcEDokladyCZ::UpdateVirtualService(grpc::ServerContext* context,
                                                  const ClientID* request,
                                                  VirtualService* response) {
  // Takes a ClientID where CreateVirtualService takes a VirtualService; the VirtualService here is
  // purely output.
  return Serve(site_, context, "/eDokladyCZ/UpdateVirtualService", "UpdateVirtualService", *request,
               [&](const Caller& caller) {
                 return operations_.UpdateVirtualService(*request, caller, response);
               });
}

}  // namespace corvane
