#include "backend/api_backend.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "backend/transaction_values.h"

namespace corvane {
namespace {

constexpr int kStartAttempts = 4;

void FillVirtualService(const edoklady::TVirtualService& counter, VirtualService* out) {
  out->set_virtualserviceid(counter.ID);
  out->set_virtualservicename(counter.Name);
  out->set_qrcode(counter.QRCode);
  out->set_qrcodevalidto(counter.QRCodeValidTo.Format());
}

// The transaction's own fields and the client's counter QR code, as the desktop
// application receives them.
void FillTransaction(const edoklady::TServerTransaction& transaction, const tDatabaseClient& record,
                     Transaction* out) {
  out->set_id(transaction.ID);
  out->set_state(transaction.State);
  out->set_validto(transaction.ValidTo ? transaction.ValidTo->Format() : velmor::Time().Format());
  out->set_resultstatus(transaction.ResultStatus);
  out->set_qrcode(record.QRCode);
  out->set_qrcodevalidto(record.QRCodeValidTo.Format());
}

}  // namespace

absl::StatusOr<tDatabaseClient> ApiBackend::RegisteredClient(const std::string& id,
                                                             const BackendCall& call,
                                                             BackendReport* report) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(id);
  if (!record.ok()) return record.status();
  if (record->ClientID.empty()) return UnregisteredClientError(id, call.peer_address);
  report->host_known = true;
  report->host = record->Hostname;
  return record;
}

absl::StatusOr<ApiBackend::HeldClient> ApiBackend::HoldRegisteredClient(const std::string& id,
                                                                        const BackendCall& call,
                                                                        BackendReport* report) {
  absl::StatusOr<ClientLocks::Held> lock = registry_.HoldClient(id, call.bounds.deadline);
  if (!lock.ok()) return lock.status();
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(id, call, report);
  if (!record.ok()) return record.status();
  return HeldClient{*std::move(lock), *std::move(record)};
}

absl::Status ApiBackend::CounterOnDemand(tDatabaseClient& record, const BackendCall& call,
                                         const std::vector<std::string>& unknown,
                                         BackendReport* report) {
  const std::string name = call.counter_prefix + record.Hostname;
  absl::StatusOr<std::vector<edoklady::TVirtualService>> list =
      edoklady::ListVirtualServices(api_, call.bounds);
  if (!list.ok()) return list.status();
  std::vector<std::string> excluded = unknown;
  if (std::ranges::any_of(*list, [&](const auto& listed) { return listed.Name == name; })) {
    // Another workstation of the same host name keeps its own counter.
    absl::StatusOr<std::vector<tDatabaseClient>> clients = registry_.ListClients();
    if (!clients.ok()) return clients.status();
    for (const tDatabaseClient& other : *clients) {
      if (other.ClientID != record.ClientID) excluded.push_back(other.VirtualServiceID);
    }
  }
  std::vector<std::string> others;  // the other counters of that name
  const edoklady::TVirtualService* newest = nullptr;
  for (const edoklady::TVirtualService& listed : *list) {
    if (listed.Name != name || std::ranges::find(excluded, listed.ID) != excluded.end()) continue;
    if (newest == nullptr || !(listed.QRCodeValidTo < newest->QRCodeValidTo)) {
      if (newest != nullptr) others.push_back(newest->ID);
      newest = &listed;
    } else {
      others.push_back(listed.ID);
    }
  }
  edoklady::TVirtualService counter;
  std::string change = "created";
  if (newest == nullptr) {
    absl::StatusOr<edoklady::TVirtualService> created =
        edoklady::CreateVirtualService(api_, name, call.bounds);
    if (!created.ok()) return created.status();
    counter = *std::move(created);
  } else {
    if (!others.empty()) {
      logger_.Warning(absl::StrCat("eDoklady holds several counters named \"",
                                   absl::CHexEscape(name), "\": adopted ", newest->ID,
                                   ", not adopted: ", absl::StrJoin(others, ", ")));
    }
    counter.ID = newest->ID;
    if (absl::Status s = counter.Get(api_, call.bounds); !s.ok()) return s;
    change = "adopted";
  }
  record.VirtualServiceID = counter.ID;
  record.QRCode = counter.QRCode;
  record.QRCodeValidTo = counter.QRCodeValidTo;
  // A transaction started at the old counter is gone with it; one the desktop named (the
  // standby finds its counter after a failover) goes on, within its validity.
  if (!record.TransactionAdopted) record.CurrentTransaction.clear();
  report->counters.push_back(
      {false, change, record.ClientID, record.Hostname, counter.ID, name, counter.QRCodeValidTo});
  return absl::OkStatus();
}

absl::Status ApiBackend::CheckClient(const std::string& client_id, const BackendCall& call) {
  BackendReport unused;
  return RegisteredClient(client_id, call, &unused).status();
}

absl::Status ApiBackend::StartServerTransaction(const TransactionRequest& request,
                                                const BackendCall& call, Transaction* answer,
                                                BackendReport* report) {
  absl::StatusOr<HeldClient> held = HoldRegisteredClient(request.clientid(), call, report);
  if (!held.ok()) return held.status();
  const ClientLocks::Held* client_lock = &held->lock;
  tDatabaseClient* record = &held->record;
  const std::vector<edoklady::ServerFlowDocumentRequest> documents = BuildDocumentRequests(request);

  absl::StatusOr<edoklady::TServerTransaction> transaction;
  std::vector<std::string> unknown;  // counters eDoklady answered as not known
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (record->VirtualServiceID.empty()) {
      if (absl::Status s = CounterOnDemand(*record, call, unknown, report); !s.ok()) return s;
      // The start goes on; the next one retries.
      (void)registry_.StoreCounter(*client_lock, *record);
    }
    edoklady::TVirtualService counter;
    counter.ID = record->VirtualServiceID;
    transaction = counter.CreateServerTransaction(api_, documents, call.bounds);
    if (transaction.ok()) break;
    if (!absl::IsNotFound(transaction.status()) || attempt + 1 == kStartAttempts) {
      return transaction.status();
    }
    unknown.push_back(std::exchange(record->VirtualServiceID, ""));  // eDoklady no longer knows it
  }

  record->CurrentTransaction = transaction->ID;
  if (absl::Status s = registry_.StoreCounter(*client_lock, *record); !s.ok()) return s;
  if (absl::Status s = transaction->Get(api_, call.bounds); !s.ok()) return s;
  FillTransaction(*transaction, *record, answer);
  return absl::OkStatus();
}

void ApiBackend::GetServerTransaction(const ClientID& request, const BackendCall& call,
                                      Transaction* answer, BackendReport* report,
                                      BackendDone done) {
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call, report);
  if (!record.ok()) return std::move(done)(record.status());
  // No transaction yet (or none since a counter was made): eDoklady knows no transaction
  // without an identifier, so the caller gets its answer for that without a request.
  if (record->CurrentTransaction.empty()) {
    return std::move(done)(edoklady::UnexpectedResponse(404));
  }
  edoklady::TServerTransaction(record->CurrentTransaction)
      .Get(api_, call.bounds,
           [this, record = *std::move(record), answer, done = std::move(done)](
               absl::StatusOr<edoklady::TServerTransaction> transaction) mutable {
             if (!transaction.ok()) return std::move(done)(transaction.status());
             // A transaction the desktop named (started at another gateway) is read only
             // within its validity; past it, the client is told what it would be told
             // without one, and the record lets it go.
             if (record.TransactionAdopted &&
                 (!transaction->ValidTo || *transaction->ValidTo < velmor::Time::Now())) {
               registry_.UpdateClient(
                   record.ClientID,
                   [adopted = record.CurrentTransaction](tDatabaseClient& stored) {
                     if (stored.TransactionAdopted && stored.CurrentTransaction == adopted) {
                       stored.CurrentTransaction.clear();
                       stored.TransactionAdopted = false;
                     }
                   },
                   [](absl::StatusOr<tDatabaseClient>) {});  // else the next poll tries again
               return std::move(done)(edoklady::UnexpectedResponse(404));
             }
             FillTransaction(*transaction, record, answer);
             for (const edoklady::TServerTransactionResult& result : transaction->Results) {
               *answer->add_documents() = ToDocumentResponse(result, data_dir_, logger_);
             }
             std::move(done)(absl::OkStatus());
           });
}

absl::Status ApiBackend::GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                                   BackendReport* report) {
  absl::StatusOr<HeldClient> held = HoldRegisteredClient(request.clientid(), call, report);
  if (!held.ok()) return held.status();
  const ClientLocks::Held* client_lock = &held->lock;
  tDatabaseClient* record = &held->record;
  if (record->VirtualServiceID.empty()) {
    if (absl::Status s = CounterOnDemand(*record, call, {}, report); !s.ok()) return s;
    // The code goes out; the next call finds the old record.
    (void)registry_.StoreCounter(*client_lock, *record);
  }
  answer->set_qrcode(record->QRCode);
  answer->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return absl::OkStatus();
}

absl::Status ApiBackend::GetNewQRCode(const ClientID& request, const BackendCall& call,
                                      QRCode* answer, BackendReport* report) {
  absl::StatusOr<HeldClient> held = HoldRegisteredClient(request.clientid(), call, report);
  if (!held.ok()) return held.status();
  const ClientLocks::Held* client_lock = &held->lock;
  tDatabaseClient* record = &held->record;
  if (absl::Status s = renewals_.Take(request.clientid()); !s.ok()) return s;
  if (!record->VirtualServiceID.empty()) {
    edoklady::TVirtualService counter;
    counter.ID = record->VirtualServiceID;
    const absl::Status renewed = counter.RenewQRCode(api_, call.bounds);
    if (renewed.ok()) {
      record->QRCode = counter.QRCode;
      record->QRCodeValidTo = counter.QRCodeValidTo;
      report->counters.push_back({true, "QR renewed", record->ClientID, record->Hostname,
                                  counter.ID, "", counter.QRCodeValidTo});
    } else if (absl::IsNotFound(renewed)) {  // eDoklady no longer knows the counter
      if (absl::Status s = CounterOnDemand(*record, call, {counter.ID}, report); !s.ok()) {
        return s;
      }
    } else {
      return renewed;
    }
  } else if (absl::Status s = CounterOnDemand(*record, call, {}, report); !s.ok()) {
    return s;
  }
  // The code goes out; the next call finds the old record.
  (void)registry_.StoreCounter(*client_lock, *record);
  answer->set_qrcode(record->QRCode);
  answer->set_qrcodevalidto(record->QRCodeValidTo.Format());
  return absl::OkStatus();
}

void ApiBackend::ListVirtualServices(const BackendCall& call, VirtualServices* answer,
                                     BackendReport*, BackendDone done) {
  edoklady::ListVirtualServices(
      api_, call.bounds,
      [this, answer, done = std::move(done)](
          absl::StatusOr<std::vector<edoklady::TVirtualService>> list) mutable {
        if (!list.ok()) return std::move(done)(list.status());
        for (const edoklady::TVirtualService& counter : *list) {
          logger_.Info(absl::StrFormat("GRPC-ListVirtualServices: {%s %s %s %s}", counter.ID,
                                       counter.Name, counter.QRCode,
                                       counter.QRCodeValidTo.Format()));
          FillVirtualService(counter, answer->add_virtualservices());
        }
        std::move(done)(absl::OkStatus());
      });
}

void ApiBackend::CreateVirtualService(const VirtualService& request, const BackendCall& call,
                                      VirtualService* answer, BackendReport* report,
                                      BackendDone done) {
  edoklady::CreateVirtualService(
      api_, request.virtualservicename(), call.bounds,
      [answer, report,
       done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> counter) mutable {
        if (!counter.ok()) return std::move(done)(counter.status());
        report->counters.push_back(
            {true, "created", "", "", counter->ID, counter->Name, counter->QRCodeValidTo});
        FillVirtualService(*counter, answer);
        std::move(done)(absl::OkStatus());
      });
}

void ApiBackend::DeleteCounters(std::vector<std::string> ids, size_t next, std::string name,
                                const BackendCall& call, BackendReport* report, BackendDone done) {
  if (next == ids.size()) return std::move(done)(absl::OkStatus());
  edoklady::TVirtualService counter;
  counter.ID = ids[next];
  counter.Delete(
      api_, call.bounds,
      [this, ids = std::move(ids), next, name = std::move(name), &call, report,
       done = std::move(done)](absl::Status s) mutable {
        if (!s.ok()) return std::move(done)(std::move(s));
        report->counters.push_back({true, "deleted", "", "", ids[next], name, velmor::Time()});
        DeleteCounters(std::move(ids), next + 1, std::move(name), call, report, std::move(done));
      });
}

void ApiBackend::DeleteVirtualService(const VirtualService& request, const BackendCall& call,
                                      BackendReport* report, BackendDone done) {
  if (!request.virtualserviceid().empty()) {
    // Reported without a name: the caller named the counter by its identifier only.
    return DeleteCounters({request.virtualserviceid()}, 0, "", call, report, std::move(done));
  }
  if (request.virtualservicename().empty()) {
    return std::move(done)(absl::InvalidArgumentError("no ID or Name provided"));
  }
  edoklady::ListVirtualServices(
      api_, call.bounds,
      [this, name = request.virtualservicename(), &call, report, done = std::move(done)](
          absl::StatusOr<std::vector<edoklady::TVirtualService>> list) mutable {
        if (!list.ok()) return std::move(done)(list.status());
        std::vector<std::string> ids;
        for (const edoklady::TVirtualService& counter : *list) {
          if (counter.Name == name) ids.push_back(counter.ID);
        }
        DeleteCounters(std::move(ids), 0, std::move(name), call, report, std::move(done));
      });
}

void ApiBackend::GetVirtualService(const ClientID& request, const BackendCall& call,
                                   VirtualService* answer, BackendReport*, BackendDone done) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(request.clientid());
  if (!record.ok()) return std::move(done)(record.status());
  edoklady::TVirtualService counter;
  counter.ID = record->VirtualServiceID;
  counter.Get(
      api_, call.bounds,
      [answer, done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> got) mutable {
        if (!got.ok()) return std::move(done)(got.status());
        FillVirtualService(*got, answer);
        std::move(done)(absl::OkStatus());
      });
}

void ApiBackend::UpdateVirtualService(const ClientID& request, const BackendCall& call,
                                      VirtualService* answer, BackendReport* report,
                                      BackendDone done) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(request.clientid());
  if (!record.ok()) return std::move(done)(record.status());
  edoklady::TVirtualService counter;
  counter.ID = record->VirtualServiceID;
  counter.RenewQRCode(
      api_, call.bounds,
      [client_id = request.clientid(), answer, report, host = record->Hostname,
       done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> renewed) mutable {
        if (!renewed.ok()) return std::move(done)(renewed.status());
        report->counters.push_back(
            {true, "QR renewed", client_id, host, renewed->ID, "", renewed->QRCodeValidTo});
        answer->set_virtualserviceid(renewed->ID);
        answer->set_qrcode(renewed->QRCode);
        answer->set_qrcodevalidto(renewed->QRCodeValidTo.Format());
        std::move(done)(absl::OkStatus());
      });
}

}  // namespace corvane
