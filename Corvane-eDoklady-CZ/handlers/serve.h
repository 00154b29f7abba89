// The one shape of every gRPC handler: the access check, the "received" line, one call of
// the service layer with the caller, and its outcome as the desktop application receives
// it (a failure as status code Unknown with the error's text).
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "service/caller.h"
#include "site/access.h"
#include "site/context.h"

namespace corvane {

// The caller of one gRPC call, named from its connection and certificate when asked.
class GrpcCaller final : public Caller {
 public:
  GrpcCaller(const AccessControl& access, const grpc::ServerContext* context)
      : access_(access), context_(context) {}

  std::string Address() const override { return PeerAddress(context_); }
  std::string Name() const override { return access_.CallerName(context_); }
  std::chrono::system_clock::time_point Deadline() const override { return context_->deadline(); }
  bool Gone() const override { return context_->IsCancelled(); }

 private:
  const AccessControl& access_;
  const grpc::ServerContext* context_;
};

// Serves one call of `method` ("/Service/Method"): refused unless the access rules allow it,
// then logged as "GRPC-`received` received: <request>" (no line when `received` is null),
// then `operation(caller)`.
template <typename Operation>
grpc::Status Serve(Context& site, const grpc::ServerContext* context, const std::string& method,
                   const char* received, const google::protobuf::Message& request,
                   Operation operation) {
  if (grpc::Status denied = site.access().Check(context, method, request); !denied.ok()) {
    return denied;
  }
  if (received != nullptr) {
    site.logger().Info(absl::StrCat("GRPC-", received, " received: ", request.ShortDebugString()));
  }
  const absl::Status s = operation(GrpcCaller(site.access(), context));
  return s.ok() ? grpc::Status::OK
                : grpc::Status(grpc::StatusCode::UNKNOWN, std::string(s.message()));
}

}  // namespace corvane
