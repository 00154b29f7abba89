/*
 * Each handler passes its call to Serve with the site, the method's path and name, the request and
 * a lambda that runs the matching operation. What Serve returns is the status of the call.
 */
#include "handlers/certificate_store.h"

#include "handlers/serve.h"

namespace corvane {

grpc::Status grpcCertificateStore::ListCertificates(grpc::ServerContext* context,
                                                    const Empty* request, Certificates* response) {
  // The lambda refers to this call's response, so it must not be kept beyond the call.
  return Serve(site_, context, "/CertificateStore/ListCertificates", "ListCertificates", *request,
               [&](const Caller&) { return operations_.ListCertificates(response); });
}

grpc::Status grpcCertificateStore::SetCertificate(grpc::ServerContext* context,
                                                  const Certificate* request, Empty*) {
  // Unlike the two reads, this operation is told who the caller is.
  return Serve(site_, context, "/CertificateStore/SetCertificate", "SetCertificate", *request,
               [&](const Caller& caller) { return operations_.SetCertificate(*request, caller); });
}

grpc::Status grpcCertificateStore::GetCertificate(grpc::ServerContext* context,
                                                  const Empty* request, Certificate* response) {
  return Serve(site_, context, "/CertificateStore/GetCertificate", "GetCertificate", *request,
               [&](const Caller&) { return operations_.GetCertificate(response); });
}

}  // namespace corvane
