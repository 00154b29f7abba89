// The eDoklady API behind the eDokladyCZ service: each client's counter is kept in the
// registry and made at eDoklady on demand; presentations are requested at that counter.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "backend/backend.h"
#include "backend/renewal_limit.h"
#include "edoklady/edoklady.h"
#include "registry/registry.h"

namespace corvane {

// Thread-safe. Calls for one client that read its record, talk to eDoklady and store the
// counter back (start, QR code) run one after the other, under that client's own lock in
// the registry, waiting for it no longer than the call's deadline allows. Every request to
// eDoklady keeps the call's bounds. New QR codes (GetNewQRCode) are limited per client
// (RenewalLimit, on the clock `now`).
class ApiBackend final : public EDokladyBackend {
 public:
  // `registry`, `api` and `logger` must outlive the backend; the translation tables are read
  // from `data_dir`.
  ApiBackend(tDatabase& registry, const edoklady::Transport& api, Logger& logger,
             std::string data_dir, RenewalLimit::Clock now = std::chrono::steady_clock::now)
      : registry_(registry),
        api_(api),
        logger_(logger),
        data_dir_(std::move(data_dir)),
        renewals_(std::move(now)) {}

  absl::Status CheckClient(const std::string& client_id, const BackendCall& call) override;
  absl::Status StartServerTransaction(const TransactionRequest& request, const BackendCall& call,
                                      Transaction* answer, BackendReport* report) override;
  void GetServerTransaction(const ClientID& request, const BackendCall& call, Transaction* answer,
                            BackendReport* report, BackendDone done) override;
  absl::Status GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                         BackendReport* report) override;
  absl::Status GetNewQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                            BackendReport* report) override;
  void ListVirtualServices(const BackendCall& call, VirtualServices* answer, BackendReport* report,
                           BackendDone done) override;
  void CreateVirtualService(const VirtualService& request, const BackendCall& call,
                            VirtualService* answer, BackendReport* report,
                            BackendDone done) override;
  void DeleteVirtualService(const VirtualService& request, const BackendCall& call,
                            BackendReport* report, BackendDone done) override;
  void GetVirtualService(const ClientID& request, const BackendCall& call, VirtualService* answer,
                         BackendReport* report, BackendDone done) override;
  void UpdateVirtualService(const ClientID& request, const BackendCall& call,
                            VirtualService* answer, BackendReport* report,
                            BackendDone done) override;

 private:
  // The registered record of `id` (its host name noted in `report`); the unregistered
  // client error for one the registry does not know.
  absl::StatusOr<tDatabaseClient> RegisteredClient(const std::string& id, const BackendCall& call,
                                                   BackendReport* report);
  // A registered client's record, read while its lock is held (waited for no longer than
  // the call's deadline allows), for the operations that write the record back.
  struct HeldClient {
    ClientLocks::Held lock;
    tDatabaseClient record;
  };
  absl::StatusOr<HeldClient> HoldRegisteredClient(const std::string& id, const BackendCall& call,
                                                  BackendReport* report);
  // Gives the client a counter named by the prefix and its host name: adopts the one that
  // eDoklady already holds under exactly that name (its QR code read afresh), so that the
  // codes printed for it stay valid, else creates one. Of several, the one whose QR code was
  // issued last is adopted (the latest validity; on a tie the one listed later) and the
  // others are logged. Counters in `unknown`, which eDoklady has just answered as not known,
  // and counters that another client of the registry holds are never adopted. Puts the
  // counter into `record` (clearing the current transaction) and reports it as adopted or
  // made on the client's behalf.
  absl::Status CounterOnDemand(tDatabaseClient& record, const BackendCall& call,
                               const std::vector<std::string>& unknown, BackendReport* report);
  // Deletes the counters `ids` from `next` on, one after the other, each reported as deleted
  // under `name` as it goes; stops at the first failure.
  void DeleteCounters(std::vector<std::string> ids, size_t next, std::string name,
                      const BackendCall& call, BackendReport* report, BackendDone done);
  tDatabase& registry_;
  const edoklady::Transport& api_;
  Logger& logger_;
  const std::string data_dir_;
  RenewalLimit renewals_;
};

}  // namespace corvane
