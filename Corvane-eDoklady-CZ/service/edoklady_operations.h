// The verification and counter operations of the eDokladyCZ service, whoever calls them:
// each call runs under the configuration it began with, on the backend that configuration
// chooses (the eDoklady API, or the specimen person while the reserved specimen
// certificate name is configured), and lands in the audit trail.
#pragma once

#include "Corvane-eDoklady-CZ.pb.h"
#include "absl/status/status.h"
#include "backend/api_backend.h"
#include "backend/specimen_backend.h"
#include "service/audit.h"
#include "service/caller.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as both backends are. Every operation fills its answer only on success and
// returns the error whose text the caller receives; failures are logged as
// "GRPC-<operation> error: <text>". The counter operations are refused (logged) while no
// client certificate is configured.
class EDokladyOperations {
 public:
  // The site's registry must be set.
  explicit EDokladyOperations(Context& site);

  absl::Status StartServerTransaction(const TransactionRequest& request, const Caller& caller,
                                      Transaction* answer);
  absl::Status GetServerTransaction(const ClientID& request, const Caller& caller,
                                    Transaction* answer);
  absl::Status GetQRCode(const ClientID& request, const Caller& caller, QRCode* answer);
  absl::Status GetNewQRCode(const ClientID& request, const Caller& caller, QRCode* answer);
  absl::Status ListVirtualServices(const Caller& caller, VirtualServices* answer);
  absl::Status CreateVirtualService(const VirtualService& request, const Caller& caller,
                                    VirtualService* answer);
  absl::Status DeleteVirtualService(const VirtualService& request, const Caller& caller);
  absl::Status GetVirtualService(const ClientID& request, const Caller& caller,
                                 VirtualService* answer);
  absl::Status UpdateVirtualService(const ClientID& request, const Caller& caller,
                                    VirtualService* answer);

 private:
  // The backend that serves a call made under `config`; decided afresh for every call, so
  // that a certificate change takes effect at once.
  EDokladyBackend& BackendFor(const tConfig& config);
  // Runs the counter operation `name`: refused (logged) while no certificate is configured,
  // else `operation(backend, call)` on the backend that the call's configuration chooses.
  template <typename Operation>
  absl::Status CounterOperation(const char* name, const Caller& caller, Operation operation);

  Context& site_;
  Audit audit_;
  ApiBackend api_;
  SpecimenBackend specimen_;
};

}  // namespace corvane
