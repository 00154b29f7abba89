#include "service/info_operations.h"

#include <string>
#include <utility>
#include <vector>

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

void InfoOperations::Heartbeat(const Client& request, const Caller& caller,
                               HeartbeatResponse* answer, Done done) {
  Logger& log = site_.logger();
  if (request.clientid().empty()) log.Info("Heartbeat from unregistered client");
  site_.registry().RecordHeartbeat(
      {request.clientid(), request.hostname(), request.appname(), request.appversion(),
       request.currenttransaction()},
      [this, &log, &caller, &request, answer, done = std::move(done)](
          absl::StatusOr<tDatabaseClient> stored, Adoption adoption) mutable {
        if (!stored.ok()) {
          log.Error(absl::StrCat("Client heartbeat error: ", stored.status().message()));
          std::move(done)(stored.status());
          return;
        }
        if (adoption != Adoption::kNone) {
          audit_.TransactionNamed(caller, stored->ClientID, stored->Hostname,
                                  request.currenttransaction(), adoption == Adoption::kAdopted);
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

absl::Status InfoOperations::DeleteClient(const Client& request, const Caller& caller) {
  if (request.clientid().empty()) return absl::InvalidArgumentError("client ID is required");
  tDatabase& registry = site_.registry();
  // The host name for the audit trail, read before the record goes.
  absl::StatusOr<tDatabaseClient> record = registry.GetClient(request.clientid());
  if (absl::Status s = record.ok() ? registry.DeleteClient(request.clientid()) : record.status();
      !s.ok()) {
    site_.logger().Error(absl::StrCat("DeleteClient error: ", s.message()));
    return s;
  }
  audit_.ClientDeleted(caller, request.clientid(), record->Hostname);
  return absl::OkStatus();
}

}  // namespace corvane
