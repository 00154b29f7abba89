// What the eDokladyCZ service asks of eDoklady: verification transactions, counters and their
// QR codes. Two implementations: `ApiBackend` talks to the eDoklady API and keeps each
// client's counter in the registry; `SpecimenBackend` answers the fixed specimen person
// without either. The service layer chooses one per call, hands it plain values and gets
// back the answer, the error and what the call changed; a backend logs no failure and
// audits nothing.
#pragma once

#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "edoklady/edoklady.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "velmor/rfc3339.h"

namespace corvane {

// What one call runs with, given by the service layer for that call only.
struct BackendCall {
  // The configured counter name prefix, as it was when the call began.
  std::string counter_prefix;
  // The caller's network address, "address:port".
  std::string peer_address;
  // The caller's deadline and whether it went away: every eDoklady request of the call
  // keeps them, and the wait for a client's lock ends by the deadline.
  edoklady::CallBounds bounds;
};

// A counter at eDoklady that a call created, adopted, renewed or deleted.
struct CounterChange {
  // False for a counter made on a client's behalf while serving another request.
  bool by_caller = true;
  std::string change;     // "created", "adopted", "QR renewed" or "deleted"
  std::string client_id;  // empty for administration by name
  std::string host;       // the client's host name as the registry holds it
  std::string counter_id;
  std::string counter_name;
  velmor::Time qr_valid_to;  // zero when not known
};

// What a call did on the way, filled as it goes (so also when it then fails).
struct BackendReport {
  // The workstation's host name, when the call read the client's record.
  bool host_known = false;
  std::string host;
  // In the order they happened.
  std::vector<CounterChange> counters;
};

// The error of a verification or QR code call for a client the registry does not know:
// "client %s not found in system database (IP: %s)", kind not found, marked so that the
// service layer can tell it from a transaction or counter that eDoklady does not know.
absl::Status UnregisteredClientError(const std::string& client_id, const std::string& peer);
bool IsUnregisteredClient(const absl::Status& s);

// Receives the outcome of an operation that answers later: exactly once, from any thread
// (the road to eDoklady's, or the calling one). The answer is complete when it runs.
using BackendDone = absl::AnyInvocable<void(const absl::Status&) &&>;

// Thread-safe: any number of calls at once. Every operation fills its answer only on
// success and hands to its completion the error whose text the caller receives. The
// service layer calls them only while a client certificate is configured. An operation
// returns without waiting for eDoklady, for a client's lock or for the registry's store;
// its request, call, answer and report must live until the completion has run.
class EDokladyBackend {
 public:
  virtual ~EDokladyBackend() = default;

  // Whether `client_id` may be verified at all: the unregistered client error, or OK.
  virtual absl::Status CheckClient(const std::string& client_id, const BackendCall& call) = 0;
  virtual void StartServerTransaction(const TransactionRequest& request, const BackendCall& call,
                                      Transaction* answer, BackendReport* report,
                                      BackendDone done) = 0;
  virtual void GetServerTransaction(const ClientID& request, const BackendCall& call,
                                    Transaction* answer, BackendReport* report,
                                    BackendDone done) = 0;
  virtual void GetQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                         BackendReport* report, BackendDone done) = 0;
  virtual void GetNewQRCode(const ClientID& request, const BackendCall& call, QRCode* answer,
                            BackendReport* report, BackendDone done) = 0;
  virtual void ListVirtualServices(const BackendCall& call, VirtualServices* answer,
                                   BackendReport* report, BackendDone done) = 0;
  virtual void CreateVirtualService(const VirtualService& request, const BackendCall& call,
                                    VirtualService* answer, BackendReport* report,
                                    BackendDone done) = 0;
  virtual void DeleteVirtualService(const VirtualService& request, const BackendCall& call,
                                    BackendReport* report, BackendDone done) = 0;
  virtual void GetVirtualService(const ClientID& request, const BackendCall& call,
                                 VirtualService* answer, BackendReport* report,
                                 BackendDone done) = 0;
  virtual void UpdateVirtualService(const ClientID& request, const BackendCall& call,
                                    VirtualService* answer, BackendReport* report,
                                    BackendDone done) = 0;
};

}  // namespace corvane
