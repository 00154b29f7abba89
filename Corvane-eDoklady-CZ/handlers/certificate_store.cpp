/*
 * Turns each gRPC call into one Serve call whose operation is wrapped in Now, so that the
 * operation has run and its outcome is sent before the handler returns.
 */
#include "handlers/certificate_store.h"

#include "handlers/serve.h"

namespace corvane {

grpc::ServerUnaryReactor* grpcCertificateStore::ListCertificates(
    grpc::CallbackServerContext* context, const Empty* request, Certificates* response) {
  // The path is what the access rules check; the second name only goes into the log, here as
  // "GRPC-ListCertificates received: " and the request.
  return Serve(
      site_, context, "/CertificateStore/ListCertificates", "ListCertificates", *request,
      Now([this, response](const Caller&) { return operations_.ListCertificates(response); }));
}

grpc::ServerUnaryReactor* grpcCertificateStore::SetCertificate(grpc::CallbackServerContext* context,
                                                               const Certificate* request, Empty*) {
  return Serve(site_, context, "/CertificateStore/SetCertificate", "SetCertificate", *request,
               Now([this, request](const Caller& caller) {
                 // Unlike the two reads, this operation is given the caller. The response is
                 // Empty, so the status alone tells the outcome.
                 return operations_.SetCertificate(*request, caller);
               }));
}

grpc::ServerUnaryReactor* grpcCertificateStore::GetCertificate(grpc::CallbackServerContext* context,
                                                               const Empty* request,
                                                               Certificate* response) {
  return Serve(
      site_, context, "/CertificateStore/GetCertificate", "GetCertificate", *request,
      Now([this, response](const Caller&) { return operations_.GetCertificate(response); }));
}

}  // namespace corvane
