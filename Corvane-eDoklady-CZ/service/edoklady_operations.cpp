/*
 * Runs the verification and counter operations through one shared path: RunAndThen takes a
 * configuration snapshot, picks the backend, starts the call and wraps the completion that audits,
 * logs and passes on the outcome. Each public method supplies two callables, one that starts its
 * backend method and one that finishes. The two verification methods use the second to audit and
 * count a success; the others just forward the status. The callables hold references to the
 * request, caller and answer rather than copies, so these have to stay alive until the completion
 * has run.
 */
#include "service/edoklady_operations.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "registry/registry.h"

namespace corvane {

namespace {

// The caller's deadline on the steady clock, and its going away, for the backend.
edoklady::CallBounds BoundsOf(const Caller& caller) {
  edoklady::CallBounds bounds;
  // Holds the caller by reference, so the backend may ask this only while the call is still open.
  bounds.gone = [&caller] { return caller.Gone(); };
  const std::chrono::system_clock::time_point deadline = caller.Deadline();
  // The far future means no deadline and is left out of the conversion, where such a value could
  // overflow if the two clocks tick in different units.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    // Carries over the time left, not the clock reading: a deadline 5 s ahead becomes steady now +
    // 5 s, and one already passed lands in the past. Later adjustments of the wall clock no longer
    // move it.
    bounds.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          deadline - std::chrono::system_clock::now());
  }
  return bounds;
}

// The completion of RunAndThen for an operation whose caller needs only the outcome.
auto OutcomeTo(Done done) {
  // Mutable because Done can only be invoked as an rvalue, which uses it up: the returned callable
  // is good for one run.
  return [done = std::move(done)](const absl::Status& s, const BackendReport&) mutable {
    std::move(done)(s);
  };
}

}  // namespace

template <typename Operation, typename Finished>
void EDokladyOperations::RunAndThen(const char* name, const Caller& caller,
                                    const std::string* verified_client, Operation operation,
                                    Finished finished) {
  // Holding the snapshot keeps one configuration for the prefix, the backend choice and the
  // certificate check, even if another is set meanwhile.
  const std::shared_ptr<const tConfig> config = site_.config();
  // What the backend works with lives until it is done, in the completion that gets it.
  struct Pending {
    BackendCall call;
    BackendReport report;
  };
  // On the heap so that the addresses taken below stay valid when the pointer moves into the
  // completion.
  auto pending = std::make_unique<Pending>(
      Pending{{config->eDoklady.virtualServicePrefix, caller.Address(), BoundsOf(caller)}, {}});
  // Taken before the move below, after which the local pointer is null.
  const BackendCall& call = pending->call;
  BackendReport* report = &pending->report;
  // The certificate configured when the call begins chooses its backend, so that a change
  // takes effect at once.
  EDokladyBackend& backend =
      config->eDoklady.certificateCommonName == kSpecimenCommonName ? specimen_ : api_;
  BackendDone done = [this, name, &caller, verified_client, pending = std::move(pending),
                      finished = std::move(finished)](const absl::Status& s) mutable {
    // Runs before the status is looked at, so a counter changed by a call that then failed still
    // reaches the trail. A change not made by the caller itself is audited with a null caller.
    for (const CounterChange& change : pending->report.counters) {
      audit_.CounterChanged(change.by_caller ? &caller : nullptr, change);
    }
    if (!s.ok()) {
      // A verification names an unregistered client in short; the caller hears it in full.
      const bool short_text = verified_client != nullptr && IsUnregisteredClient(s);
      // Only the logged text is shortened; the status handed on stays as it was. A QR code or
      // counter call passes no verified client and so logs the full message.
      site_.logger().Error(absl::StrCat(
          "GRPC-", name, " error: ",
          short_text ? absl::string_view("client not found in system database") : s.message()));
    }
    // Comes last because the caller and the request may be gone once it returns.
    std::move(finished)(s, pending->report);
  };
  // The operation is never started here, so the answer stays untouched, yet the completion still
  // runs, on this thread and before RunAndThen returns. That way the refusal is logged and
  // delivered like any other failure. For a verification, an error from the client check takes
  // precedence over the missing certificate.
  if (config->eDoklady.certificateCommonName.empty()) {
    absl::Status s;
    if (verified_client != nullptr) s = backend.CheckClient(*verified_client, call);
    if (s.ok()) s = absl::FailedPreconditionError("CertificateCommonName not set");
    std::move(done)(s);
    return;
  }
  // The call and the report belong to the completion being handed over, so the backend can use
  // them only as long as it keeps that completion.
  operation(backend, call, report, std::move(done));
}

std::string EDokladyOperations::HostOf(const BackendReport& report,
                                       const std::string& client_id) const {
  // A host the backend knows is taken even when empty; without a client id there is nothing to
  // look up.
  if (report.host_known || client_id.empty()) return report.host;
  absl::StatusOr<tDatabaseClient> record = site_.registry().GetClient(client_id);
  // A failed lookup only leaves the host name empty in the audit line; it does not fail the
  // operation.
  return record.ok() ? record->Hostname : std::string();
}

void EDokladyOperations::StartServerTransaction(const TransactionRequest& request,
                                                const Caller& caller, Transaction* answer,
                                                Done done) {
  RunAndThen(
      "StartServerTransaction", caller, &request.clientid(),
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.StartServerTransaction(request, call, answer, report, std::move(backend_done));
      },
      [this, &request, &caller, answer, done = std::move(done)](
          const absl::Status& s, const BackendReport& report) mutable {
        // Audit and metrics read the answer before done runs, since the answer need not outlive
        // it. The order also clears the audit's memory of the client's last poll before the caller
        // learns of the new transaction and can poll for it.
        if (s.ok()) {
          audit_.VerificationStarted(caller, HostOf(report, request.clientid()), request, *answer);
          verifications_.Started(request.clientid(), *answer);
        }
        std::move(done)(s);
      });
}

void EDokladyOperations::GetServerTransaction(const ClientID& request, const Caller& caller,
                                              Transaction* answer, Done done) {
  RunAndThen(
      "GetServerTransaction", caller, &request.clientid(),
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.GetServerTransaction(request, call, answer, report, std::move(backend_done));
      },
      [this, &request, &caller, answer, done = std::move(done)](
          const absl::Status& s, const BackendReport& report) mutable {
        if (s.ok()) {
          // Every successful poll is passed on; the audit itself leaves out repeats, while the
          // metrics get them all.
          audit_.VerificationPolled(caller, request.clientid(), HostOf(report, request.clientid()),
                                    *answer);
          verifications_.Polled(request.clientid(), *answer);
        }
        std::move(done)(s);
      });
}

void EDokladyOperations::GetQRCode(const ClientID& request, const Caller& caller, QRCode* answer,
                                   Done done) {
  // With no verified client, a missing certificate is reported without checking the client first.
  RunAndThen(
      "GetQRCode", caller, nullptr,
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.GetQRCode(request, call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::GetNewQRCode(const ClientID& request, const Caller& caller, QRCode* answer,
                                      Done done) {
  // Nothing is recorded here as a verification start; only counter changes in the report are
  // audited.
  RunAndThen(
      "GetNewQRCode", caller, nullptr,
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.GetNewQRCode(request, call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::ListVirtualServices(const Caller& caller, VirtualServices* answer,
                                             Done done) {
  RunAndThen(
      "ListVirtualServices", caller, nullptr,
      [answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
               BackendDone backend_done) {
        backend.ListVirtualServices(call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::CreateVirtualService(const VirtualService& request, const Caller& caller,
                                              VirtualService* answer, Done done) {
  // The new counter reaches the audit trail through the backend's report, not through the answer.
  RunAndThen(
      "CreateVirtualService", caller, nullptr,
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.CreateVirtualService(request, call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::DeleteVirtualService(const VirtualService& request, const Caller& caller,
                                              Done done) {
  // There is no answer to fill, so the status is all the caller gets.
  RunAndThen(
      "DeleteVirtualService", caller, nullptr,
      [&request](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                 BackendDone backend_done) {
        backend.DeleteVirtualService(request, call, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::GetVirtualService(const ClientID& request, const Caller& caller,
                                           VirtualService* answer, Done done) {
  RunAndThen(
      "GetVirtualService", caller, nullptr,
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.GetVirtualService(request, call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

void EDokladyOperations::UpdateVirtualService(const ClientID& request, const Caller& caller,
                                              VirtualService* answer, Done done) {
  // The request carries just a client id; the resulting counter comes back in the answer.
  RunAndThen(
      "UpdateVirtualService", caller, nullptr,
      [&request, answer](EDokladyBackend& backend, const BackendCall& call, BackendReport* report,
                         BackendDone backend_done) {
        backend.UpdateVirtualService(request, call, answer, report, std::move(backend_done));
      },
      OutcomeTo(std::move(done)));
}

}  // namespace corvane
