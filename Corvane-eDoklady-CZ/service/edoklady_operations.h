// The verification and counter operations of the eDokladyCZ service, whoever calls them:
// each call runs under the configuration it began with, on the backend that configuration
// chooses (the eDoklady API, or the specimen person while the reserved specimen
// certificate name is configured), and lands in the audit trail.
#pragma once

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "backend/backend.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "service/audit.h"
#include "service/caller.h"
#include "service/verification_metrics.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the backends are. Every operation fills its answer only on success and
// hands to its completion the error whose text the caller receives; every failure is logged as
// "GRPC-<operation> error: <text>". Every operation is refused (logged) while no client
// certificate is configured; a verification call names an unregistered client first. The
// backend gets the caller's deadline and going away (Caller) with every call.
class EDokladyOperations {
 public:
  // `site`, `audit`, `verifications` and both backends must outlive the operations; the
  // site's registry must be set. `api` serves every call except those made while the
  // specimen certificate name is configured, which `specimen` serves. Every verification
  // started and every poll's answer is counted in `verifications`.
  EDokladyOperations(Context& site, Audit& audit, VerificationMetrics& verifications,
                     EDokladyBackend& api, EDokladyBackend& specimen)
      : site_(site), audit_(audit), verifications_(verifications), api_(api), specimen_(specimen) {}

  // Every operation answers through `done` once eDoklady (and the client's lock and the
  // registry's store, where it needs them) has: no thread waits meanwhile. `request`,
  // `caller` and `answer` must live until `done` has run.
  void StartServerTransaction(const TransactionRequest& request, const Caller& caller,
                              Transaction* answer, Done done);
  void GetServerTransaction(const ClientID& request, const Caller& caller, Transaction* answer,
                            Done done);
  void GetQRCode(const ClientID& request, const Caller& caller, QRCode* answer, Done done);
  void GetNewQRCode(const ClientID& request, const Caller& caller, QRCode* answer, Done done);
  void ListVirtualServices(const Caller& caller, VirtualServices* answer, Done done);
  void CreateVirtualService(const VirtualService& request, const Caller& caller,
                            VirtualService* answer, Done done);
  void DeleteVirtualService(const VirtualService& request, const Caller& caller, Done done);
  void GetVirtualService(const ClientID& request, const Caller& caller, VirtualService* answer,
                         Done done);
  void UpdateVirtualService(const ClientID& request, const Caller& caller, VirtualService* answer,
                            Done done);

 private:
  // The one place every operation passes: takes the configuration, applies the certificate
  // rule (for a verification of `verified_client`, not null, the client is checked first),
  // runs `operation(backend, call, report, done)` on the backend that configuration chooses,
  // and once the backend is done audits the counters the call changed, logs its failure as
  // "GRPC-`name` error: ..." and hands the outcome and the report to `finished`.
  template <typename Operation, typename Finished>
  void RunAndThen(const char* name, const Caller& caller, const std::string* verified_client,
                  Operation operation, Finished finished);
  // The host name of `client_id` for the audit trail: as the backend read it, else from the
  // registry (the specimen backend keeps none).
  std::string HostOf(const BackendReport& report, const std::string& client_id) const;

  Context& site_;
  Audit& audit_;
  VerificationMetrics& verifications_;
  EDokladyBackend& api_;
  EDokladyBackend& specimen_;
};

}  // namespace corvane
