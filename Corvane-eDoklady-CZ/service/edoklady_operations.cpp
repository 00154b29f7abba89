#include "service/edoklady_operations.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

// One operation as its backend sees it: logs "GRPC-<operation> error: <text>", audits
// counter changes with the caller, and holds the configuration the call began with.
class Call final : public BackendCall {
 public:
  Call(Context& site, Audit& audit, const char* operation, const Caller& caller)
      : log_(site.logger()),
        audit_(audit),
        operation_(operation),
        caller_(caller),
        config_(site.config()) {}

  const tConfig& config() const { return *config_; }

  absl::Status RequireCertificate() const override {
    if (!config_->eDoklady.certificateCommonName.empty()) return absl::OkStatus();
    const absl::Status refused = absl::FailedPreconditionError("CertificateCommonName not set");
    LogError(std::string(refused.message()));
    return refused;
  }
  const std::string& CounterPrefix() const override {
    return config_->eDoklady.virtualServicePrefix;
  }
  std::string PeerAddress() const override { return caller_.Address(); }
  void LogError(std::string_view text) const override {
    log_.Error(absl::StrCat("GRPC-", operation_, " error: ", std::string(text)));
  }
  void CounterChanged(bool by_caller, std::string_view change, const std::string& client_id,
                      const std::string& counter_id, const std::string& counter_name,
                      const velmor::Time& qr_valid_to) const override {
    audit_.CounterChanged(by_caller ? &caller_ : nullptr, std::string(change), client_id,
                          counter_id, counter_name, qr_valid_to);
  }

 private:
  Logger& log_;
  Audit& audit_;
  const char* operation_;
  const Caller& caller_;
  const std::shared_ptr<const tConfig> config_;
};

}  // namespace

EDokladyOperations::EDokladyOperations(Context& site)
    : site_(site),
      audit_(site),
      api_(site.registry(), site.edoklady(), site.logger(), site.data_dir()),
      specimen_(
          kSpecimenCommonName, site.data_dir(), [&site] { return site.specimen_qr_valid_to(); },
          [&site](velmor::Time t) { site.set_specimen_qr_valid_to(t); }) {}

EDokladyBackend& EDokladyOperations::BackendFor(const tConfig& config) {
  if (config.eDoklady.certificateCommonName == kSpecimenCommonName) return specimen_;
  return api_;
}

template <typename Operation>
absl::Status EDokladyOperations::CounterOperation(const char* name, const Caller& caller,
                                                  Operation operation) {
  const Call call(site_, audit_, name, caller);
  if (absl::Status s = call.RequireCertificate(); !s.ok()) return s;
  return operation(BackendFor(call.config()), call);
}

absl::Status EDokladyOperations::StartServerTransaction(const TransactionRequest& request,
                                                        const Caller& caller, Transaction* answer) {
  const Call call(site_, audit_, "StartServerTransaction", caller);
  if (absl::Status s = BackendFor(call.config()).StartServerTransaction(request, call, answer);
      !s.ok()) {
    return s;
  }
  audit_.VerificationStarted(caller, request, *answer);
  return absl::OkStatus();
}

absl::Status EDokladyOperations::GetServerTransaction(const ClientID& request, const Caller& caller,
                                                      Transaction* answer) {
  const Call call(site_, audit_, "GetServerTransaction", caller);
  if (absl::Status s = BackendFor(call.config()).GetServerTransaction(request, call, answer);
      !s.ok()) {
    return s;
  }
  audit_.VerificationPolled(caller, request.clientid(), *answer);
  return absl::OkStatus();
}

absl::Status EDokladyOperations::GetQRCode(const ClientID& request, const Caller& caller,
                                           QRCode* answer) {
  return CounterOperation("GetQRCode", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.GetQRCode(request, call, answer);
                          });
}

absl::Status EDokladyOperations::GetNewQRCode(const ClientID& request, const Caller& caller,
                                              QRCode* answer) {
  return CounterOperation("GetNewQRCode", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.GetNewQRCode(request, call, answer);
                          });
}

absl::Status EDokladyOperations::ListVirtualServices(const Caller& caller,
                                                     VirtualServices* answer) {
  return CounterOperation("ListVirtualServices", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.ListVirtualServices(call, answer);
                          });
}

absl::Status EDokladyOperations::CreateVirtualService(const VirtualService& request,
                                                      const Caller& caller,
                                                      VirtualService* answer) {
  return CounterOperation("CreateVirtualService", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.CreateVirtualService(request, call, answer);
                          });
}

absl::Status EDokladyOperations::DeleteVirtualService(const VirtualService& request,
                                                      const Caller& caller) {
  return CounterOperation("DeleteVirtualService", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.DeleteVirtualService(request, call);
                          });
}

absl::Status EDokladyOperations::GetVirtualService(const ClientID& request, const Caller& caller,
                                                   VirtualService* answer) {
  return CounterOperation("GetVirtualService", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.GetVirtualService(request, call, answer);
                          });
}

absl::Status EDokladyOperations::UpdateVirtualService(const ClientID& request, const Caller& caller,
                                                      VirtualService* answer) {
  return CounterOperation("UpdateVirtualService", caller,
                          [&](EDokladyBackend& backend, const BackendCall& call) {
                            return backend.UpdateVirtualService(request, call, answer);
                          });
}

}  // namespace corvane
