// The eDoklady API behind the eDokladyCZ service: each client's counter is kept in the
// registry and made at eDoklady on demand; presentations are requested at that counter.
#pragma once

#include <chrono>
#include <memory>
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
// the registry, waiting for it no longer than the call's deadline allows. No thread waits
// for the lock, for eDoklady or for the registry's store: each operation is a chain of
// completions, each step running on the thread that ended the one before (the road's, the
// registry's answering thread, the thread that let the lock go, or the calling one). A
// counter change is answered only once the registry has it on disk. Every request to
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
  void StartServerTransaction(const TransactionRequest& request, const BackendCall& call,
                              Transaction* answer, BackendReport* report,
                              BackendDone done) override;
  void GetServerTransaction(const ClientID& request, const BackendCall& call, Transaction* answer,
                            BackendReport* report, BackendDone done) override;
  void GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                 BackendReport* report, BackendDone done) override;
  void GetNewQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                    BackendReport* report, BackendDone done) override;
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
  // A registered client's record, read while its lock is held, for the operations that
  // write the record back; the lock goes with it.
  struct HeldClient;
  using Holding = std::unique_ptr<HeldClient>;
  // What a start carries from one step to the next.
  struct Starting;
  // Continues an operation once it holds its client.
  using HeldThen = absl::AnyInvocable<void(Holding held, BackendDone done) &&>;

  // The registered record of `id` (its host name noted in `report`); the unregistered
  // client error for one the registry does not know.
  absl::StatusOr<tDatabaseClient> RegisteredClient(const std::string& id, const BackendCall& call,
                                                   BackendReport* report);
  // Takes the lock of client `id` (waited for, without a thread, no longer than the call's
  // deadline allows), reads its registered record and hands both to `then`; `done` gets
  // the error when either fails, or when the caller went away while it waited.
  void HoldRegisteredClient(const std::string& id, const BackendCall& call, BackendReport* report,
                            BackendDone done, HeldThen then);
  // Gives the client a counter named by the prefix and its host name: adopts the one that
  // eDoklady already holds under exactly that name (its QR code read afresh), so that the
  // codes printed for it stay valid, else creates one. Of several, the one whose QR code was
  // issued last is adopted (the latest validity; on a tie the one listed later) and the
  // others are logged. Counters in `unknown`, which eDoklady has just answered as not known,
  // and counters that another client of the registry holds are never adopted. Puts the
  // counter into `record` (clearing the current transaction) and reports it as adopted or
  // made on the client's behalf, then hands the outcome to `done`; `record` must live
  // until then.
  void CounterOnDemand(tDatabaseClient& record, const BackendCall& call,
                       std::vector<std::string> unknown, BackendReport* report, BackendDone done);
  // The completion that, once the held client's record has its counter, stores it and then
  // answers its QR code whatever the store's outcome (the code goes out; the next call finds
  // the old record); on a failure it ends with that.
  BackendDone StoreAndAnswerQR(Holding held, QRCode* answer, BackendDone done);
  // One attempt of a start: a counter for the client when it has none, then the
  // transaction at it.
  void StartAttempt(std::unique_ptr<Starting> start);
  void StartAtCounter(std::unique_ptr<Starting> start);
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
