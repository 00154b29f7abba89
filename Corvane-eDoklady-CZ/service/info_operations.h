// The operations of the Info service, whoever calls them: the gateway's status, the
// desktop applications' heartbeats, and the listing and removal of their records (a
// removal lands in the audit trail).
#pragma once

#include "absl/status/status.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "service/audit.h"
#include "service/caller.h"
#include "site/context.h"

namespace corvane {

// Thread-safe, as the registry is. Every operation fills its answer only on success and
// returns the error whose text the caller receives.
class InfoOperations {
 public:
  // `site` and `audit` must outlive the operations; the site's registry must be set.
  InfoOperations(Context& site, Audit& audit) : site_(site), audit_(audit) {}

  // Ready, with the gateway's name and the version it was built as.
  absl::Status GetStatus(StatusResponse* answer) const;
  // Stores the heartbeat's fields and tells `done` once they are durable; a failure is
  // logged as "Client heartbeat error: ...". The transaction it names is adopted by a
  // record without one (tDatabase::RecordHeartbeat), and each adoption or refusal lands in
  // the audit trail. Returns at once: no thread waits for the registry's commit; `caller`
  // must live until `done` has run.
  void Heartbeat(const Client& request, const Caller& caller, HeartbeatResponse* answer, Done done);
  // Every record; a failure is logged as "ListClients error: ...".
  absl::Status ListClients(Clients* answer);
  // Removes the record of the request's client ("client ID is required" without one) and
  // tells `done` once the removal is durable; a failure is logged as "DeleteClient error:
  // ...", a removal lands in the audit trail. Returns at once: no thread waits for the
  // registry's commit; `caller` must live until `done` has run.
  void DeleteClient(const Client& request, const Caller& caller, Done done);

 private:
  Context& site_;
  Audit& audit_;
};

}  // namespace corvane
