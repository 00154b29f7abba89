// The audit trail of verifications and counters: one information line per verification
// start, per change of a verification's state, per counter change, per removed client and
// per switch of the eDoklady certificate, each beginning with
// "AUDIT " and naming the time, the workstation (client id and host name), the caller and
// what was asked for or changed. The lines never carry a citizen's data: no shared value,
// only attribute names, request modes, states and identifiers of transactions and counters.
// Each line goes to the log and to the audit trail's own file (common/audit_file.h).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "absl/strings/string_view.h"
#include "backend/backend.h"
#include "common/audit_file.h"
#include "common/logger.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "service/caller.h"
#include "velmor/rfc3339.h"

namespace corvane {

// Thread-safe. The caller names the workstation's host name as it read it; the audit reads
// nothing itself.
class Audit {
 public:
  // Every line goes to `logger` and, when given, to `file`; both must outlive the audit.
  explicit Audit(Logger& logger, AuditFile* file = nullptr) : logger_(logger), file_(file) {}

  // A transaction was opened for the request's client (at `host`); `answer` is what the
  // client got.
  void VerificationStarted(const Caller& caller, const std::string& host,
                           const TransactionRequest& request, const Transaction& answer);
  // A poll's answer for `client_id` (at `host`): logged when its transaction, state or
  // result status differs from the last one logged for that client since its last
  // verification started (polls repeat the same answer).
  void VerificationPolled(const Caller& caller, const std::string& client_id,
                          const std::string& host, const Transaction& answer);
  // A counter at eDoklady was created, renewed or deleted. `caller` is null for a counter
  // made on a client's behalf while serving another request; a zero validity is left out.
  void CounterChanged(const Caller* caller, const CounterChange& change);
  // A client's record (of a workstation at `host`) was removed from the registry.
  void ClientDeleted(const Caller& caller, const std::string& client_id, const std::string& host);
  // The certificate presented to eDoklady was switched to `common_name`.
  void CertificateSet(const Caller& caller, const std::string& common_name);

 private:
  // time, client, host, peer and caller, the common head of every line.
  static std::string Head(absl::string_view event, const Caller* caller,
                          const std::string& client_id, const std::string& host);
  void Write(const std::string& line);

  Logger& logger_;
  AuditFile* const file_;
  std::mutex mu_;
  std::map<std::string, std::string> last_polled_;  // client id -> transaction|state|result
};

// The attributes that `request` asks for, with their modes (1 requested, 2 requested to be
// retained), per document: "[DocumentName: portrait=1 family_name=2]".
std::string DescribeRequest(const TransactionRequest& request);

}  // namespace corvane
