// What the eDokladyCZ service asks of eDoklady: verification transactions, counters and their
// QR codes. Two implementations: `ApiBackend` talks to the eDoklady API and keeps each
// client's counter in the registry; `SpecimenBackend` answers the fixed specimen person
// without either. The service layer chooses one per call.
#pragma once

#include <string>
#include <string_view>

#include "Corvane-eDoklady-CZ.pb.h"
#include "absl/status/status.h"
#include "velmor/rfc3339.h"

namespace corvane {

// What one call runs with, given by the service layer for that call only.
class BackendCall {
 public:
  virtual ~BackendCall() = default;

  // OK while a client certificate for eDoklady is configured (as it was when the call
  // began); otherwise the refusal that the caller receives, already logged.
  virtual absl::Status RequireCertificate() const = 0;
  // The configured counter name prefix, as it was when the call began.
  virtual const std::string& CounterPrefix() const = 0;
  // The caller's network address, "address:port".
  virtual std::string PeerAddress() const = 0;
  // Writes the call's error line (the call's prefix, then `text`).
  virtual void LogError(std::string_view text) const = 0;
  // Records a counter change in the audit trail; `by_caller` false for a counter made on
  // a client's behalf while serving another request.
  virtual void CounterChanged(bool by_caller, std::string_view change, const std::string& client_id,
                              const std::string& counter_id, const std::string& counter_name,
                              const velmor::Time& qr_valid_to) const = 0;
};

// Thread-safe: any number of calls at once. Every operation fills its answer only on
// success and returns the error whose text the caller receives; what is logged on failure
// is logged through `call` before returning.
class EDokladyBackend {
 public:
  virtual ~EDokladyBackend() = default;

  virtual absl::Status StartServerTransaction(const TransactionRequest& request,
                                              const BackendCall& call, Transaction* answer) = 0;
  virtual absl::Status GetServerTransaction(const ClientID& request, const BackendCall& call,
                                            Transaction* answer) = 0;
  virtual absl::Status GetQRCode(const ClientID& request, const BackendCall& call,
                                 QRCode* answer) = 0;
  virtual absl::Status GetNewQRCode(const ClientID& request, const BackendCall& call,
                                    QRCode* answer) = 0;
  virtual absl::Status ListVirtualServices(const BackendCall& call, VirtualServices* answer) = 0;
  virtual absl::Status CreateVirtualService(const VirtualService& request, const BackendCall& call,
                                            VirtualService* answer) = 0;
  virtual absl::Status DeleteVirtualService(const VirtualService& request,
                                            const BackendCall& call) = 0;
  virtual absl::Status GetVirtualService(const ClientID& request, const BackendCall& call,
                                         VirtualService* answer) = 0;
  virtual absl::Status UpdateVirtualService(const ClientID& request, const BackendCall& call,
                                            VirtualService* answer) = 0;
};

}  // namespace corvane
