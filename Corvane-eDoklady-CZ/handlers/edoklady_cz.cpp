/*
 * Adapts the gRPC methods to the asynchronous eDoklady operations. Each handler names its method
 * for the access check and for the log, and gives Serve a lambda, which Serve calls with the
 * caller and a Done once the check has passed. The lambda starts the operation and passes Done on;
 * the handler then returns the reactor, whether or not the call has been answered yet.
 */
#include "handlers/edoklady_cz.h"

#include <utility>

#include "handlers/serve.h"

namespace corvane {

grpc::ServerUnaryReactor* grpcEDokladyCZ::StartServerTransaction(
    grpc::CallbackServerContext* context, const TransactionRequest* request,
    Transaction* response) {
  // There is no Now around the lambda, unlike in the certificate handlers: the operation takes
  // Done itself and may run it later, from another thread.
  return Serve(site_, context, "/eDokladyCZ/StartServerTransaction", "StartServerTransaction",
               *request, [this, request, response](const Caller& caller, Done done) {
                 // Done is moved into the operation, which from here on owes the answer. A call
                 // may be finished only once, so Done has to be run exactly once, on failure paths
                 // too; until then the client keeps waiting.
                 operations_.StartServerTransaction(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::GetServerTransaction(grpc::CallbackServerContext* context,
                                                               const ClientID* request,
                                                               Transaction* response) {
  return Serve(site_, context, "/eDokladyCZ/GetServerTransaction", "GetServerTransaction", *request,
               [this, request, response](const Caller& caller, Done done) {
                 // The lambda is destroyed when Serve returns, but what it passes on is not: the
                 // request and response belong to gRPC and the caller to the UnaryCall, so a
                 // waiting operation can go on using them until it answers.
                 operations_.GetServerTransaction(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::GetQRCode(grpc::CallbackServerContext* context,
                                                    const ClientID* request, QRCode* response) {
  return Serve(site_, context, "/eDokladyCZ/GetQRCode", "GetQRCode", *request,
               [this, request, response](const Caller& caller, Done done) {
                 operations_.GetQRCode(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::GetNewQRCode(grpc::CallbackServerContext* context,
                                                       const ClientID* request, QRCode* response) {
  // Differs from GetQRCode only in its names and its operation. The path must match the method,
  // since the access rules judge the call by it.
  return Serve(site_, context, "/eDokladyCZ/GetNewQRCode", "GetNewQRCode", *request,
               [this, request, response](const Caller& caller, Done done) {
                 operations_.GetNewQRCode(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::ListVirtualServices(grpc::CallbackServerContext* context,
                                                              const Empty* request,
                                                              VirtualServices* response) {
  // The request is empty and serves only the access check and the log line; the operation works
  // from the caller alone.
  return Serve(site_, context, "/eDokladyCZ/ListVirtualServices", "ListVirtualServices", *request,
               [this, response](const Caller& caller, Done done) {
                 operations_.ListVirtualServices(caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::CreateVirtualService(grpc::CallbackServerContext* context,
                                                               const VirtualService* request,
                                                               VirtualService* response) {
  return Serve(site_, context, "/eDokladyCZ/CreateVirtualService", "CreateVirtualService", *request,
               [this, request, response](const Caller& caller, Done done) {
                 operations_.CreateVirtualService(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::DeleteVirtualService(grpc::CallbackServerContext* context,
                                                               const VirtualService* request,
                                                               Empty*) {
  // With an Empty response there is nothing to fill in, so the operation gets no response pointer.
  return Serve(site_, context, "/eDokladyCZ/DeleteVirtualService", "DeleteVirtualService", *request,
               [this, request](const Caller& caller, Done done) {
                 operations_.DeleteVirtualService(*request, caller, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::GetVirtualService(grpc::CallbackServerContext* context,
                                                            const ClientID* request,
                                                            VirtualService* response) {
  return Serve(site_, context, "/eDokladyCZ/GetVirtualService", "GetVirtualService", *request,
               [this, request, response](const Caller& caller, Done done) {
                 operations_.GetVirtualService(*request, caller, response, std::move(done));
               });
}

grpc::ServerUnaryReactor* grpcEDokladyCZ::UpdateVirtualService(grpc::CallbackServerContext* context,
                                                               const ClientID* request,
                                                               VirtualService* response) {
  // The request is a ClientID, not a VirtualService: the call carries no new field values, and the
  // service comes back in the response.
  return Serve(site_, context, "/eDokladyCZ/UpdateVirtualService", "UpdateVirtualService", *request,
               [this, request, response](const Caller& caller, Done done) {
                 operations_.UpdateVirtualService(*request, caller, response, std::move(done));
               });
}

}  // namespace corvane
