/*
 * Answers the service's status, heartbeat, client list and client deletion calls from the registry
 * held by site_, without asking eDoklady. Heartbeats and deletions finish through a Done, which
 * may run after the method has returned, so the caller object, and for a heartbeat also the
 * request and the answer, must live until then. Registry failures are logged and handed on to the
 * caller; adoptions, refused names and deletions go to the audit trail.
 */
#include "service/info_operations.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "registry/registry.h"
#include "version/velmor_version.h"

namespace corvane {

absl::Status InfoOperations::GetStatus(StatusResponse* answer) const {
  answer->set_ready(true);
  answer->set_status("Service is ready");
  answer->set_appname(kAppName);
  answer->set_appversion(velmor::kVersion);
  return absl::OkStatus();
}

namespace {

// Whether `id` can be an identifier that eDoklady gave a transaction: one path segment of
// unreserved characters (RFC 3986), so that a name a workstation sends never becomes
// another path, a query or a line of its own in the request to eDoklady.
bool TransactionIdentifier(const std::string& id) {
  // The dot is an allowed character, so "." and ".." would pass the check below, though in a path
  // they mean a directory.
  if (id.empty() || id == "." || id == "..") return false;
  return std::ranges::all_of(id, [](char c) {
    // Only ASCII letters and digits count, so "tx-a" passes, while "tx%2Fa" fails at the percent
    // sign and any byte above 127 fails too.
    return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
  });
}

}  // namespace

void InfoOperations::Heartbeat(const Client& request, const Caller& caller,
                               HeartbeatResponse* answer, Done done) {
  Logger& log = site_.logger();
  if (request.clientid().empty()) log.Info("Heartbeat from unregistered client");
  const std::string& named = request.currenttransaction();
  const bool usable = named.empty() || TransactionIdentifier(named);
  // An unusable name is replaced by an empty one: the heartbeat is still recorded, but the name
  // never reaches the registry.
  site_.registry().RecordHeartbeat(
      {request.clientid(), request.hostname(), request.appname(), request.appversion(),
       usable ? named : ""},
      [this, &log, &caller, &named, usable, answer, done = std::move(done)](
          absl::StatusOr<tDatabaseClient> stored, Adoption adoption) mutable {
        if (!stored.ok()) {
          log.Error(absl::StrCat("Client heartbeat error: ", stored.status().message()));
          std::move(done)(stored.status());
          return;
        }
        // The form is judged first, because for an unusable name the registry was given an empty
        // one and its adoption result says nothing about it.
        const char* refusal = !usable                              ? "not a transaction identifier"
                              : adoption == Adoption::kHeldByOther ? "held by another client"
                                                                   : nullptr;
        // Naming the transaction the record already holds is neither, so repeated heartbeats add
        // no audit lines.
        if (refusal != nullptr || adoption == Adoption::kAdopted) {
          audit_.TransactionNamed(caller, stored->ClientID, stored->Hostname, named, refusal);
        }
        answer->set_ready(true);
        std::move(done)(absl::OkStatus());
      });
}

absl::Status InfoOperations::ListClients(Clients* answer) {
  absl::StatusOr<std::vector<tDatabaseClient>> clients = site_.registry().ListClients();
  if (!clients.ok()) {
    site_.logger().Error(absl::StrCat("ListClients error: ", clients.status().message()));
    return clients.status();
  }
  // Clients are appended to whatever the answer holds, and a failed read returns before this,
  // leaving it untouched.
  for (const tDatabaseClient& c : *clients) {
    Client* out = answer->add_clients();
    out->set_clientid(c.ClientID);
    out->set_hostname(c.Hostname);
    out->set_timestamp(c.Timestamp.Format());
    out->set_appname(c.AppName);
    out->set_appversion(c.AppVersion);
    out->set_virtualserviceid(c.VirtualServiceID);
    out->set_qrcodevalidto(c.QRCodeValidTo.Format());
    out->set_currenttransaction(c.CurrentTransaction);
  }
  return absl::OkStatus();
}

void InfoOperations::DeleteClient(const Client& request, const Caller& caller, Done done) {
  const std::string& id = request.clientid();
  if (id.empty()) {
    std::move(done)(absl::InvalidArgumentError("client ID is required"));
    return;
  }
  const auto answer = [this](Done done, const absl::Status& s) {
    if (!s.ok()) site_.logger().Error(absl::StrCat("DeleteClient error: ", s.message()));
    std::move(done)(s);
  };
  tDatabase& registry = site_.registry();
  // The host name for the audit trail, read before the record goes.
  absl::StatusOr<tDatabaseClient> record = registry.GetClient(id);
  if (!record.ok()) {
    answer(std::move(done), record.status());
    return;
  }
  // The identifier and host are copied or moved into the closure, but the caller only by
  // reference. The audit line waits for the registry's success, so a failed deletion leaves none.
  registry.DeleteClient(id, [this, answer, &caller, id, host = std::move(record->Hostname),
                             done = std::move(done)](absl::Status s) mutable {
    if (s.ok()) audit_.ClientDeleted(caller, id, host);
    answer(std::move(done), s);
  });
}

}  // namespace corvane
