// The one shape of every gRPC handler: the access check, the "received" line, one call of
// the service layer with the caller, and its outcome as the desktop application receives
// it (a failure as status code Unknown with the error's text, its kind beside it). Calls run on
// gRPC's callback API: no call holds a thread of the server while its operation waits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "service/caller.h"
#include "site/access.h"
#include "site/context.h"
#include "velmor/call_error_kind.h"

namespace corvane {

// The caller of one gRPC call, named from its connection and certificate when asked. Safe
// to ask from any thread while the call runs.
class GrpcCaller final : public Caller {
 public:
  GrpcCaller(const AccessControl& access, const grpc::CallbackServerContext* context)
      : access_(access), context_(context) {}

  std::string Address() const override { return PeerAddress(context_); }
  std::string Name() const override { return access_.CallerName(context_); }
  std::chrono::system_clock::time_point Deadline() const override { return context_->deadline(); }
  bool Gone() const override { return context_->IsCancelled(); }

 private:
  const AccessControl& access_;
  const grpc::CallbackServerContext* context_;
};

// One unary call from its arrival to its status; deletes itself once gRPC is done with it.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(const AccessControl& access, grpc::CallbackServerContext* context)
      : context_(context), caller_(access, context) {}

  const Caller& caller() const { return caller_; }
  // Sends the outcome: OK, or status code Unknown with the error's text, and the error's kind
  // (velmor/call_error_kind.h) in the trailing metadata. Once, from any thread.
  void Answer(const absl::Status& s) {
    if (s.ok()) {
      Finish(grpc::Status::OK);
      return;
    }
    AddKind(velmor::CallErrorKindOf(s));
    Finish(grpc::Status(grpc::StatusCode::UNKNOWN, std::string(s.message())));
  }
  // Sends the access control's refusal with its own code and text: a request out of bounds
  // is an invalid argument, any other refusal the access control's.
  void Refuse(const grpc::Status& refused) {
    AddKind(refused.error_code() == grpc::StatusCode::INVALID_ARGUMENT
                ? velmor::CallErrorKind::kInvalidArgument
                : velmor::CallErrorKind::kAccessRefused);
    Finish(refused);
  }
  void OnDone() override { delete this; }

 private:
  void AddKind(velmor::CallErrorKind kind) {
    context_->AddTrailingMetadata(velmor::kCallErrorKindKey,
                                  std::string(velmor::CallErrorKindName(kind)));
  }

  grpc::CallbackServerContext* const context_;
  const GrpcCaller caller_;
};

// Serves one call of `method` ("/Service/Method"): refused unless the access rules allow it,
// then logged as "GRPC-`received` received: <request>" (no line when `received` is null),
// then `operation(caller, done)`, which answers now or later through `done`. The call's
// caller, request and response stay valid until then.
template <typename Operation>
grpc::ServerUnaryReactor* Serve(Context& site, grpc::CallbackServerContext* context,
                                const std::string& method, const char* received,
                                const google::protobuf::Message& request, Operation operation) {
  auto* call = new UnaryCall(site.access(), context);
  if (grpc::Status denied = site.access().Check(context, method, request); !denied.ok()) {
    call->Refuse(denied);
    return call;
  }
  if (received != nullptr) {
    site.logger().Info(absl::StrCat("GRPC-", received, " received: ", request.ShortDebugString()));
  }
  operation(call->caller(), Done([call](const absl::Status& s) { call->Answer(s); }));
  return call;
}

// An operation that does not wait: `operation(caller)` gives the outcome on the call's own
// thread.
template <typename Operation>
auto Now(Operation operation) {
  return [operation = std::move(operation)](const Caller& caller, Done done) mutable {
    std::move(done)(operation(caller));
  };
}

}  // namespace corvane
