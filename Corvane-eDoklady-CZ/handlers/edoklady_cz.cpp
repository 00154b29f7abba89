#include "handlers/edoklady_cz.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "handlers/status.h"
#include "site/access.h"

namespace corvane {
namespace {

// The caller of one gRPC call, named from its connection and certificate when asked.
class GrpcCaller final : public Caller {
 public:
  GrpcCaller(const AccessControl& access, const grpc::ServerContext* context)
      : access_(access), context_(context) {}

  std::string Address() const override { return PeerAddress(context_); }
  std::string Name() const override { return access_.CallerName(context_); }

 private:
  const AccessControl& access_;
  const grpc::ServerContext* context_;
};

}  // namespace

template <typename Operation>
grpc::Status grpcEDokladyCZ::Serve(const grpc::ServerContext* context, const char* method,
                                   const google::protobuf::Message& request, Operation operation) {
  if (grpc::Status denied =
          site_.access().Check(context, absl::StrCat("/eDokladyCZ/", method), request);
      !denied.ok()) {
    return denied;
  }
  site_.logger().Info(absl::StrCat("GRPC-", method, " received: ", request.ShortDebugString()));
  const absl::Status s = operation(GrpcCaller(site_.access(), context));
  return s.ok() ? grpc::Status::OK : Failed(s);
}

grpc::Status grpcEDokladyCZ::StartServerTransaction(grpc::ServerContext* context,
                                                    const TransactionRequest* request,
                                                    Transaction* response) {
  return Serve(context, "StartServerTransaction", *request, [&](const Caller& caller) {
    return operations_.StartServerTransaction(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::GetServerTransaction(grpc::ServerContext* context,
                                                  const ClientID* request, Transaction* response) {
  return Serve(context, "GetServerTransaction", *request, [&](const Caller& caller) {
    return operations_.GetServerTransaction(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::GetQRCode(grpc::ServerContext* context, const ClientID* request,
                                       QRCode* response) {
  return Serve(context, "GetQRCode", *request, [&](const Caller& caller) {
    return operations_.GetQRCode(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::GetNewQRCode(grpc::ServerContext* context, const ClientID* request,
                                          QRCode* response) {
  return Serve(context, "GetNewQRCode", *request, [&](const Caller& caller) {
    return operations_.GetNewQRCode(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::ListVirtualServices(grpc::ServerContext* context, const Empty* request,
                                                 VirtualServices* response) {
  return Serve(context, "ListVirtualServices", *request, [&](const Caller& caller) {
    return operations_.ListVirtualServices(caller, response);
  });
}

grpc::Status grpcEDokladyCZ::CreateVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request,
                                                  VirtualService* response) {
  return Serve(context, "CreateVirtualService", *request, [&](const Caller& caller) {
    return operations_.CreateVirtualService(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::DeleteVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request, Empty*) {
  return Serve(context, "DeleteVirtualService", *request, [&](const Caller& caller) {
    return operations_.DeleteVirtualService(*request, caller);
  });
}

grpc::Status grpcEDokladyCZ::GetVirtualService(grpc::ServerContext* context,
                                               const ClientID* request, VirtualService* response) {
  return Serve(context, "GetVirtualService", *request, [&](const Caller& caller) {
    return operations_.GetVirtualService(*request, caller, response);
  });
}

grpc::Status grpcEDokladyCZ::UpdateVirtualService(grpc::ServerContext* context,
                                                  const ClientID* request,
                                                  VirtualService* response) {
  return Serve(context, "UpdateVirtualService", *request, [&](const Caller& caller) {
    return operations_.UpdateVirtualService(*request, caller, response);
  });
}

}  // namespace corvane
