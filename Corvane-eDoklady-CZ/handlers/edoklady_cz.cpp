#include "handlers/edoklady_cz.h"

#include "absl/strings/str_cat.h"
#include "handlers/status.h"

namespace corvane {
namespace {

// One gRPC call as its backend sees it: logs "GRPC-<operation> error: <text>", audits
// counter changes with the caller, and holds the configuration the call began with.
class GrpcCall final : public BackendCall {
 public:
  GrpcCall(Context& ctx, Audit& audit, const char* op, const grpc::ServerContext* context)
      : log_(ctx.logger()), audit_(audit), op_(op), context_(context), config_(ctx.config()) {}

  const tConfig& config() const { return *config_; }

  void Received(const google::protobuf::Message& request) const {
    log_.Info(absl::StrCat("GRPC-", op_, " received: ", request.ShortDebugString()));
  }
  // The start of every counter and QR operation: logs the request and refuses the call
  // (logged) while no certificate is configured.
  absl::Status BeginCounterCall(const google::protobuf::Message& request) const {
    Received(request);
    if (!config_->eDoklady.certificateCommonName.empty()) return absl::OkStatus();
    const absl::Status s = absl::FailedPreconditionError("CertificateCommonName not set");
    LogError(std::string(s.message()));
    return s;
  }

  const std::string& CertificateCommonName() const override {
    return config_->eDoklady.certificateCommonName;
  }
  const std::string& CounterPrefix() const override {
    return config_->eDoklady.virtualServicePrefix;
  }
  std::string PeerAddress() const override { return corvane::PeerAddress(context_); }
  void LogError(std::string_view text) const override {
    log_.Error(absl::StrCat("GRPC-", op_, " error: ", std::string(text)));
  }
  void CounterChanged(bool by_caller, std::string_view change, const std::string& client_id,
                      const std::string& counter_id, const std::string& counter_name,
                      const velmor::Time& qr_valid_to) const override {
    audit_.CounterChanged(by_caller ? context_ : nullptr, std::string(change), client_id,
                          counter_id, counter_name, qr_valid_to);
  }

 private:
  Logger& log_;
  Audit& audit_;
  const char* op_;
  const grpc::ServerContext* context_;
  const std::shared_ptr<const tConfig> config_;
};

grpc::Status Answer(const absl::Status& s) { return s.ok() ? grpc::Status::OK : Failed(s); }

}  // namespace

grpcEDokladyCZ::grpcEDokladyCZ(Context& ctx)
    : ctx_(ctx),
      audit_(ctx),
      api_(ctx.registry(), ctx.edoklady(), ctx.logger(), ctx.data_dir()),
      specimen_(
          kSpecimenCommonName, ctx.data_dir(), [&ctx] { return ctx.specimen_qr_valid_to(); },
          [&ctx](velmor::Time t) { ctx.set_specimen_qr_valid_to(t); }) {}

EDokladyBackend& grpcEDokladyCZ::BackendFor(const tConfig& config) {
  if (config.eDoklady.certificateCommonName == kSpecimenCommonName) return specimen_;
  return api_;
}

grpc::Status grpcEDokladyCZ::StartServerTransaction(grpc::ServerContext* context,
                                                    const TransactionRequest* request,
                                                    Transaction* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/StartServerTransaction", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "StartServerTransaction", context);
  call.Received(*request);
  const absl::Status s = BackendFor(call.config()).StartServerTransaction(*request, call, response);
  if (!s.ok()) return Failed(s);
  audit_.VerificationStarted(context, *request, *response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetServerTransaction(grpc::ServerContext* context,
                                                  const ClientID* request, Transaction* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/GetServerTransaction", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "GetServerTransaction", context);
  call.Received(*request);
  const absl::Status s = BackendFor(call.config()).GetServerTransaction(*request, call, response);
  if (!s.ok()) return Failed(s);
  audit_.VerificationPolled(context, request->clientid(), *response);
  return grpc::Status::OK;
}

grpc::Status grpcEDokladyCZ::GetQRCode(grpc::ServerContext* context, const ClientID* request,
                                       QRCode* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetQRCode", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "GetQRCode", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).GetQRCode(*request, call, response));
}

grpc::Status grpcEDokladyCZ::GetNewQRCode(grpc::ServerContext* context, const ClientID* request,
                                          QRCode* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetNewQRCode", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "GetNewQRCode", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).GetNewQRCode(*request, call, response));
}

grpc::Status grpcEDokladyCZ::ListVirtualServices(grpc::ServerContext* context, const Empty* request,
                                                 VirtualServices* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/ListVirtualServices", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "ListVirtualServices", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).ListVirtualServices(call, response));
}

grpc::Status grpcEDokladyCZ::CreateVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request,
                                                  VirtualService* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/CreateVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "CreateVirtualService", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).CreateVirtualService(*request, call, response));
}

grpc::Status grpcEDokladyCZ::DeleteVirtualService(grpc::ServerContext* context,
                                                  const VirtualService* request, Empty*) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/DeleteVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "DeleteVirtualService", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).DeleteVirtualService(*request, call));
}

grpc::Status grpcEDokladyCZ::GetVirtualService(grpc::ServerContext* context,
                                               const ClientID* request, VirtualService* response) {
  if (grpc::Status denied = ctx_.access().Check(context, "/eDokladyCZ/GetVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "GetVirtualService", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).GetVirtualService(*request, call, response));
}

grpc::Status grpcEDokladyCZ::UpdateVirtualService(grpc::ServerContext* context,
                                                  const ClientID* request,
                                                  VirtualService* response) {
  if (grpc::Status denied =
          ctx_.access().Check(context, "/eDokladyCZ/UpdateVirtualService", *request);
      !denied.ok()) {
    return denied;
  }
  const GrpcCall call(ctx_, audit_, "UpdateVirtualService", context);
  if (absl::Status s = call.BeginCounterCall(*request); !s.ok()) return Failed(s);
  return Answer(BackendFor(call.config()).UpdateVirtualService(*request, call, response));
}

}  // namespace corvane
