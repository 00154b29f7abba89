/*
 * Answers a gateway's calls about counters, their QR codes and presentation transactions by
 * combining a client record from the registry with requests to eDoklady. Operations that change a
 * client's record go through HoldRegisteredClient, which produces one heap object with both the
 * lock and the record; that object moves from completion to completion until End lets it go. A
 * missing or forgotten counter leads to CounterOnDemand, whose result is written into the held
 * record and then stored. Polling and the calls on virtual services work without the lock. The
 * request, call, answer and report are passed on by reference or pointer, so they must outlive the
 * completion `done`.
 */
#include "backend/api_backend.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "backend/transaction_values.h"

namespace corvane {
namespace {

// Counts tries at creating the transaction, not counters made. A client with a stored counter uses
// its first try on that one, which leaves at most three new counters in one start.
constexpr int kStartAttempts = 4;
// The road's own words for a call whose caller went away.
constexpr char kCallerGone[] = "call abandoned: the caller went away";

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
  // A transaction without a validity is sent with a default-constructed time, so the field is set
  // either way.
  out->set_validto(transaction.ValidTo ? transaction.ValidTo->Format() : velmor::Time().Format());
  out->set_resultstatus(transaction.ResultStatus);
  // The code and its validity come from the record handed in, not from the transaction, so the
  // record must already hold the counter the transaction belongs to.
  out->set_qrcode(record.QRCode);
  out->set_qrcodevalidto(record.QRCodeValidTo.Format());
}

}  // namespace

absl::StatusOr<tDatabaseClient> ApiBackend::RegisteredClient(const std::string& id,
                                                             const BackendCall& call,
                                                             BackendReport* report) {
  absl::StatusOr<tDatabaseClient> record = registry_.GetClient(id);
  if (!record.ok()) return record.status();
  // A successful lookup whose record has an empty ClientID counts as unregistered. The report is
  // filled after this check, so for a refused client host_known stays as the caller set it.
  if (record->ClientID.empty()) return UnregisteredClientError(id, call.peer_address);
  report->host_known = true;
  report->host = record->Hostname;
  return record;
}

// Kept behind a unique_ptr so that the record's address stays the same while ownership moves
// between completions; CounterOnDemand and TakeCounter work on a reference to it. Destroying the
// object releases the lock, so whoever owns it decides when the client's next call may run.
struct ApiBackend::HeldClient {
  ClientLocks::Held lock;
  tDatabaseClient record;
};

// Owns the held client, the completion and the data for retries. `call`, `answer` and `report`
// belong to the caller and must last until `done` has run. The last two members have defaults, so
// the aggregate is built from the first six.
struct ApiBackend::Starting {
  Holding held;
  const BackendCall& call;
  Transaction* answer;
  BackendReport* report;
  BackendDone done;
  // Built once from the request and used again by each attempt, so a retry at a new counter asks
  // for the same documents.
  std::vector<edoklady::ServerFlowDocumentRequest> documents;
  std::vector<std::string> unknown = {};  // counters eDoklady answered as not known
  // Counts the not-found answers to this start so far; other failures end it without being
  // counted.
  int attempt = 0;
};

namespace {

// Lets the client go (its next call may go on), then hands the outcome on.
template <typename Held>
void End(std::unique_ptr<Held> held, BackendDone done, const absl::Status& s) {
  // Must come before `done`: the completion may set off the client's next call, which would
  // otherwise find the lock still taken. `s` is read after this, so it must not refer to anything
  // that `held` owns.
  held.reset();
  std::move(done)(s);
}

// End for a call that keeps its completion with the client it holds.
template <typename Call>
void End(std::unique_ptr<Call> call, const absl::Status& s) {
  // Taken out first, because the next line gives `call` away and the completion lives inside it.
  BackendDone done = std::move(call->done);
  End(std::move(call), std::move(done), s);
}

// The completion of a request for a counter: puts the counter into `record` (clearing the
// current transaction unless the desktop named it), reports it as `change` on the client's
// behalf under `name`, and hands the outcome to `done`.
edoklady::Then<edoklady::TVirtualService> TakeCounter(std::string change, std::string name,
                                                      tDatabaseClient& record,
                                                      BackendReport* report, BackendDone done) {
  // `record` is captured by reference. What keeps it alive is `done`, whose captures own the held
  // client; so the record has to be updated and reported before `done` runs, as running it may
  // free the record.
  return [change = std::move(change), name = std::move(name), &record, report,
          done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> counter) mutable {
    if (!counter.ok()) return std::move(done)(counter.status());
    record.VirtualServiceID = counter->ID;
    record.QRCode = counter->QRCode;
    record.QRCodeValidTo = counter->QRCodeValidTo;
    // A transaction started at the old counter is gone with it; one the desktop named (the
    // standby finds its counter after a failover) goes on, within its validity.
    if (!record.TransactionAdopted) record.CurrentTransaction.clear();
    // The leading false marks the change as made on the client's behalf, not asked for by the
    // caller. The entry is added before the store is tried, so it stays in the report even if
    // storing fails.
    report->counters.push_back({false, change, record.ClientID, record.Hostname, counter->ID, name,
                                counter->QRCodeValidTo});
    std::move(done)(absl::OkStatus());
  };
}

void AnswerQR(const tDatabaseClient& record, QRCode* answer) {
  answer->set_qrcode(record.QRCode);
  answer->set_qrcodevalidto(record.QRCodeValidTo.Format());
}

}  // namespace

void ApiBackend::HoldRegisteredClient(const std::string& id, const BackendCall& call,
                                      BackendReport* report, BackendDone done, HeldThen then) {
  // `done` is used once on each path: called here with the error, or handed to `then`, which takes
  // over the duty to call it.
  registry_.HoldClient(
      id, call.bounds.deadline,
      [this, id, &call, report, done = std::move(done),
       then = std::move(then)](absl::StatusOr<ClientLocks::Held> lock) mutable {
        if (!lock.ok()) return std::move(done)(lock.status());
        // A caller that went away while it waited has its turn without eDoklady hearing of it.
        if (call.bounds.gone && call.bounds.gone()) {
          return std::move(done)(absl::CancelledError(kCallerGone));
        }
        // Read after the lock is granted, not before the wait; an earlier copy could miss the
        // counter or transaction that the previous holder stored, and writing it back would undo
        // that.
        absl::StatusOr<tDatabaseClient> record = RegisteredClient(id, call, report);
        if (!record.ok()) return std::move(done)(record.status());
        // Lock and record move into one object here, so the lock outlasts this completion and
        // stays with the operation until End.
        std::move(then)(
            std::make_unique<HeldClient>(HeldClient{*std::move(lock), *std::move(record)}),
            std::move(done));
      });
}

void ApiBackend::CounterOnDemand(tDatabaseClient& record, const BackendCall& call,
                                 std::vector<std::string> unknown, BackendReport* report,
                                 BackendDone done) {
  // The listing comes before any creation, and its failure ends the call. Creating without it
  // could give the client a second counter of the same name.
  edoklady::ListVirtualServices(
      api_, call.bounds,
      [this, &record, &call, unknown = std::move(unknown), report, done = std::move(done)](
          absl::StatusOr<std::vector<edoklady::TVirtualService>> list) mutable {
        if (!list.ok()) return std::move(done)(list.status());
        // For example, the prefix "Corvane-" and the host "PC1" give "Corvane-PC1". The comparison
        // below is exact, so "corvane-pc1" and "Corvane-PC12" do not match.
        std::string name = call.counter_prefix + record.Hostname;
        // A counter just answered as not known may still be listed. Without excluding it, the
        // start could adopt the same dead counter again on each attempt.
        std::vector<std::string> excluded = std::move(unknown);
        // The registry's clients are read just when the name occurs in the listing; otherwise
        // there is nothing to adopt and no need to know who holds what.
        if (std::ranges::any_of(*list, [&](const auto& listed) { return listed.Name == name; })) {
          // Another workstation of the same host name keeps its own counter.
          absl::StatusOr<std::vector<tDatabaseClient>> clients = registry_.ListClients();
          // Without the clients it is unknown whether a match belongs to another workstation, so
          // the call fails rather than risk two clients sharing one counter.
          if (!clients.ok()) return std::move(done)(clients.status());
          for (const tDatabaseClient& other : *clients) {
            if (other.ClientID != record.ClientID) excluded.push_back(other.VirtualServiceID);
          }
        }
        std::vector<std::string> others;  // the other counters of that name
        // Points into `list`, which lives as long as this completion runs; the identifier is
        // copied out before a request is made.
        const edoklady::TVirtualService* newest = nullptr;
        for (const edoklady::TVirtualService& listed : *list) {
          if (listed.Name != name || std::ranges::find(excluded, listed.ID) != excluded.end()) {
            continue;
          }
          // Written as "not earlier" so that a tie goes to the later entry. With a (early), c
          // (late), b (early): a is taken first, c replaces it and a joins `others`, then b is
          // earlier than c and joins too, giving c adopted and "a, b" left.
          if (newest == nullptr || !(listed.QRCodeValidTo < newest->QRCodeValidTo)) {
            if (newest != nullptr) others.push_back(newest->ID);
            newest = &listed;
          } else {
            others.push_back(listed.ID);
          }
        }
        if (newest == nullptr) {
          // A separate copy, because the call below also moves `name` into TakeCounter and the
          // order in which arguments are evaluated is not fixed.
          const std::string created = name;
          return edoklady::CreateVirtualService(
              api_, created, call.bounds,
              TakeCounter("created", std::move(name), record, report, std::move(done)));
        }
        if (!others.empty()) {
          // The name contains the workstation's host name, so it is escaped to keep quotes and
          // control characters from breaking up the log line.
          logger_.Warning(absl::StrCat("eDoklady holds several counters named \"",
                                       absl::CHexEscape(name), "\": adopted ", newest->ID,
                                       ", not adopted: ", absl::StrJoin(others, ", ")));
        }
        edoklady::TVirtualService counter;
        counter.ID = newest->ID;
        // Reading by identifier supplies the current code and validity; those from the listing
        // served just to choose the counter. If this read fails, the record is left unchanged.
        counter.Get(api_, call.bounds,
                    TakeCounter("adopted", std::move(name), record, report, std::move(done)));
      });
}

absl::Status ApiBackend::CheckClient(const std::string& client_id, const BackendCall& call) {
  // The check wants the status alone, so the host name noted along the way is dropped. It runs at
  // once on the calling thread and takes no lock.
  BackendReport unused;
  return RegisteredClient(client_id, call, &unused).status();
}

void ApiBackend::StartServerTransaction(const TransactionRequest& request, const BackendCall& call,
                                        Transaction* answer, BackendReport* report,
                                        BackendDone done) {
  HoldRegisteredClient(
      request.clientid(), call, report, std::move(done),
      [this, &request, &call, answer, report](Holding held, BackendDone done) mutable {
        // The documents are built from `request` here, after the wait for the lock, so the request
        // must still exist then. From this point the Starting object holds `done`, and each path
        // of the start ends through it.
        StartAttempt(
            std::make_unique<Starting>(Starting{std::move(held), call, answer, report,
                                                std::move(done), BuildDocumentRequests(request)}));
      });
}

void ApiBackend::StartAttempt(std::unique_ptr<Starting> start) {
  // A client with a counter goes straight to the transaction. On a retry StartAtCounter has
  // emptied the identifier, which sends the start down the path below.
  if (!start->held->record.VirtualServiceID.empty()) return StartAtCounter(std::move(start));
  Starting& s = *start;
  // `s` refers to the object itself, so it stays valid when the pointer moves into the completion.
  // `unknown` is copied, not moved, because a later attempt must still exclude the counters
  // forgotten earlier.
  CounterOnDemand(s.held->record, s.call, s.unknown, s.report,
                  [this, start = std::move(start)](const absl::Status& made) mutable {
                    if (!made.ok()) return End(std::move(start), made);
                    // Refers to the heap object, which stays in place when `start` moves into the
                    // store's completion in the same call.
                    const HeldClient& held = *start->held;
                    // The start goes on whatever the store's outcome; the next one retries.
                    registry_.StoreCounter(held.lock, held.record,
                                           [this, start = std::move(start)](absl::Status) mutable {
                                             StartAtCounter(std::move(start));
                                           });
                  });
}

void ApiBackend::StartAtCounter(std::unique_ptr<Starting> start) {
  Starting& s = *start;
  edoklady::TVirtualService counter;
  // Must not be empty here; StartAttempt sees to that by obtaining a counter first.
  counter.ID = s.held->record.VirtualServiceID;
  counter.CreateServerTransaction(
      api_, s.documents, s.call.bounds,
      [this,
       start = std::move(start)](absl::StatusOr<edoklady::TServerTransaction> transaction) mutable {
        tDatabaseClient& record = start->held->record;
        if (!transaction.ok()) {
          // The attempt is counted only when the answer is not-found, as || stops at the first
          // true part. If eDoklady answers 404 each time, the count goes 1, 2, 3, with a new
          // counter after each, and the fourth 404 ends the start with that error.
          if (!absl::IsNotFound(transaction.status()) || ++start->attempt == kStartAttempts) {
            return End(std::move(start), transaction.status());
          }
          // eDoklady no longer knows the counter.
          start->unknown.push_back(std::exchange(record.VirtualServiceID, ""));
          // The identifier has moved from the record to `unknown`, so this attempt obtains another
          // counter. The client's lock stays held between attempts.
          return StartAttempt(std::move(start));
        }
        // Set before the store so that counter and transaction are saved together;
        // GetServerTransaction takes the identifier from the registry.
        record.CurrentTransaction = transaction->ID;
        const HeldClient& held = *start->held;
        registry_.StoreCounter(
            held.lock, held.record,
            [this, start = std::move(start),
             transaction = *std::move(transaction)](absl::Status stored) mutable {
              // Unlike the store after a new counter, this one decides the outcome: a client told
              // of a transaction that was not stored could not poll it, since polls name the
              // client and not the transaction.
              if (!stored.ok()) return End(std::move(start), stored);
              const edoklady::CallBounds& bounds = start->call.bounds;
              // The transaction is read back because the answer needs its state and validity as
              // well as its identifier.
              transaction.Get(api_, bounds,
                              [start = std::move(start)](
                                  absl::StatusOr<edoklady::TServerTransaction> read) mutable {
                                if (!read.ok()) {
                                  return End(std::move(start), read.status());
                                }
                                // Must precede End, which frees the record that the QR code is
                                // taken from.
                                FillTransaction(*read, start->held->record, start->answer);
                                End(std::move(start), absl::OkStatus());
                              });
            });
      });
}

void ApiBackend::GetServerTransaction(const ClientID& request, const BackendCall& call,
                                      Transaction* answer, BackendReport* report,
                                      BackendDone done) {
  // Works on a copy of the record without the client's lock, so a poll does not wait behind a
  // start or a renewal of the same client.
  absl::StatusOr<tDatabaseClient> record = RegisteredClient(request.clientid(), call, report);
  if (!record.ok()) return std::move(done)(record.status());
  // No transaction yet (or none since a counter was made): eDoklady knows no transaction
  // without an identifier, so the caller gets its answer for that without a request.
  if (record->CurrentTransaction.empty()) {
    return std::move(done)(edoklady::UnexpectedResponse(404));
  }
  // The transaction object is built from the identifier before the arguments are evaluated, so
  // moving the record into the completion comes after it.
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
               // Not waited for: the caller gets its answer below whatever the outcome of this
               // update.
               registry_.UpdateClient(
                   record.ClientID,
                   [adopted = record.CurrentTransaction](tDatabaseClient& stored) {
                     // The poll holds no lock, so a start may have stored another transaction
                     // since the record was read. Comparing with the identifier that was polled
                     // keeps this from clearing the newer one.
                     if (stored.TransactionAdopted && stored.CurrentTransaction == adopted) {
                       stored.CurrentTransaction.clear();
                       stored.TransactionAdopted = false;
                     }
                   },
                   [](absl::StatusOr<tDatabaseClient>) {});  // else the next poll tries again
               return std::move(done)(edoklady::UnexpectedResponse(404));
             }
             // The answer is first touched here, so a failed or expired poll leaves it empty. The
             // QR code is the one the record held when the poll began.
             FillTransaction(*transaction, record, answer);
             for (const edoklady::TServerTransactionResult& result : transaction->Results) {
               *answer->add_documents() = ToDocumentResponse(result, data_dir_, logger_);
             }
             std::move(done)(absl::OkStatus());
           });
}

BackendDone ApiBackend::StoreAndAnswerQR(Holding held, QRCode* answer, BackendDone done) {
  // Owning `held` here is what keeps the record alive for CounterOnDemand, which has just a
  // reference to it and hands its outcome to this completion.
  return [this, held = std::move(held), answer,
          done = std::move(done)](const absl::Status& s) mutable {
    // On failure nothing is stored, so the registry keeps the client's former counter.
    if (!s.ok()) return End(std::move(held), std::move(done), s);
    const HeldClient& h = *held;
    registry_.StoreCounter(h.lock, h.record,
                           [held = std::move(held), answer,
                            done = std::move(done)](absl::Status /*the code goes out*/) mutable {
                             AnswerQR(held->record, answer);
                             End(std::move(held), std::move(done), absl::OkStatus());
                           });
  };
}

void ApiBackend::GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                           BackendReport* report, BackendDone done) {
  HoldRegisteredClient(request.clientid(), call, report, std::move(done),
                       [this, &call, answer, report](Holding held, BackendDone done) mutable {
                         // A stored code is answered as it is, together with its validity, without
                         // a request to eDoklady.
                         if (!held->record.VirtualServiceID.empty()) {
                           AnswerQR(held->record, answer);
                           return End(std::move(held), std::move(done), absl::OkStatus());
                         }
                         // The reference is taken before `held` moves into the completion; the
                         // record itself does not move.
                         tDatabaseClient& record = held->record;
                         CounterOnDemand(
                             record, call, {}, report,
                             StoreAndAnswerQR(std::move(held), answer, std::move(done)));
                       });
}

void ApiBackend::GetNewQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                              BackendReport* report, BackendDone done) {
  HoldRegisteredClient(
      request.clientid(), call, report, std::move(done),
      [this, &request, &call, answer, report](Holding held, BackendDone done) mutable {
        // Comes after the registration check, so an unregistered client uses up none of its
        // allowance, and before the request, so a renewal that eDoklady then fails has been
        // counted too.
        if (absl::Status s = renewals_.Take(request.clientid()); !s.ok()) {
          return End(std::move(held), std::move(done), s);
        }
        tDatabaseClient& record = held->record;
        // With no counter there is nothing to renew: the client gets the code of the counter that
        // is adopted or created, and the change is reported as that rather than as a renewal.
        if (record.VirtualServiceID.empty()) {
          return CounterOnDemand(record, call, {}, report,
                                 StoreAndAnswerQR(std::move(held), answer, std::move(done)));
        }
        edoklady::TVirtualService counter;
        counter.ID = record.VirtualServiceID;
        counter.RenewQRCode(
            api_, call.bounds,
            [this, &call, report, held = std::move(held), answer,
             done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> renewed) mutable {
              tDatabaseClient& record = held->record;
              if (renewed.ok()) {
                // Just the code and its validity are replaced. The counter stays the same, so the
                // current transaction is kept, unlike when TakeCounter puts in another counter.
                record.QRCode = renewed->QRCode;
                record.QRCodeValidTo = renewed->QRCodeValidTo;
                // Marked as the caller's own change, since the caller asked for the renewal. The
                // name is left empty.
                report->counters.push_back({true, "QR renewed", record.ClientID, record.Hostname,
                                            renewed->ID, "", renewed->QRCodeValidTo});
                // The completion is built and called on the spot, so a renewal goes through the
                // same store-then-answer steps as a new counter.
                return StoreAndAnswerQR(std::move(held), answer, std::move(done))(absl::OkStatus());
              }
              if (!absl::IsNotFound(renewed.status())) {
                return End(std::move(held), std::move(done), renewed.status());
              }
              // eDoklady no longer knows the counter.
              std::vector<std::string> unknown = {record.VirtualServiceID};
              // The old identifier stays in the record until TakeCounter replaces it. If no
              // counter can be had, nothing is stored and the next call starts again from the old
              // one.
              CounterOnDemand(record, call, std::move(unknown), report,
                              StoreAndAnswerQR(std::move(held), answer, std::move(done)));
            });
      });
}

void ApiBackend::ListVirtualServices(const BackendCall& call, VirtualServices* answer,
                                     BackendReport*, BackendDone done) {
  edoklady::ListVirtualServices(
      api_, call.bounds,
      [this, answer, done = std::move(done)](
          absl::StatusOr<std::vector<edoklady::TVirtualService>> list) mutable {
        // The answer is filled after the whole listing has arrived, in eDoklady's order, so a
        // failure leaves it empty.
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
  // Makes a counter without looking for one of the same name first, unlike CounterOnDemand, and
  // does not tie it to a client: the registry is not touched and the report has no client or host.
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
  // Also the result for an empty list, so deleting by a name that no counter has succeeds without
  // a delete request.
  if (next == ids.size()) return std::move(done)(absl::OkStatus());
  edoklady::TVirtualService counter;
  counter.ID = ids[next];
  counter.Delete(
      api_, call.bounds,
      [this, ids = std::move(ids), next, name = std::move(name), &call, report,
       done = std::move(done)](absl::Status s) mutable {
        if (!s.ok()) return std::move(done)(std::move(s));
        // Added before the next deletion starts, so when a later one fails the report still shows
        // what is already gone. A deleted counter has no code, hence the default time.
        report->counters.push_back({true, "deleted", "", "", ids[next], name, velmor::Time()});
        // Continues from the completion, so one request runs at a time: for the counters a and c,
        // a is deleted and reported, then c, and the call with next = 2 ends the chain.
        DeleteCounters(std::move(ids), next + 1, std::move(name), call, report, std::move(done));
      });
}

void ApiBackend::DeleteVirtualService(const VirtualService& request, const BackendCall& call,
                                      BackendReport* report, BackendDone done) {
  // The identifier wins when both are given; the name is then ignored and no listing is needed.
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
          // Names need not be unique at eDoklady, so each exact match is collected, whichever
          // client uses it. Registry records are not changed by this; a client whose counter is
          // deleted gets another once a start or renewal is answered as not found.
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
  // Asks eDoklady for the counter's present state instead of answering the code stored in the
  // record.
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
  // The identifier and host name are copied into the completion for the report, so it does not
  // depend on the local record, which is gone once this method returns.
  counter.RenewQRCode(
      api_, call.bounds,
      [client_id = request.clientid(), answer, report, host = record->Hostname,
       done = std::move(done)](absl::StatusOr<edoklady::TVirtualService> renewed) mutable {
        if (!renewed.ok()) return std::move(done)(renewed.status());
        report->counters.push_back(
            {true, "QR renewed", client_id, host, renewed->ID, "", renewed->QRCodeValidTo});
        // The fields are set one by one and the counter's name is left unset, as it is in the
        // report entry above.
        answer->set_virtualserviceid(renewed->ID);
        answer->set_qrcode(renewed->QRCode);
        answer->set_qrcodevalidto(renewed->QRCodeValidTo.Format());
        std::move(done)(absl::OkStatus());
      });
}

}  // namespace corvane
