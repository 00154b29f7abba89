// The audit trail of verifications and counters: one information line per verification
// start, per change of a verification's state and per counter change, each beginning with
// "AUDIT " and naming the time, the workstation (client id and host name), the caller and
// what was asked for or changed. The lines never carry a citizen's data: no shared value,
// only attribute names, request modes, states and identifiers of transactions and counters.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Corvane-eDoklady-CZ.pb.h"
#include "absl/strings/string_view.h"
#include "service/caller.h"
#include "site/context.h"
#include "velmor/rfc3339.h"

namespace corvane {

// Thread-safe.
class Audit {
 public:
  explicit Audit(Context& site) : site_(site) {}

  // A transaction was opened for the request's client; `answer` is what the client got.
  void VerificationStarted(const Caller& caller, const TransactionRequest& request,
                           const Transaction& answer);
  // A poll's answer for `client_id`: logged when its transaction, state or result status
  // differs from the last one logged for that client (polls repeat the same answer).
  void VerificationPolled(const Caller& caller, const std::string& client_id,
                          const Transaction& answer);
  // A counter at eDoklady was created, renewed or deleted ("created", "QR renewed",
  // "deleted"). `client_id` may be empty (administration by name); `caller` may be null
  // when the caller is not at hand; a zero `qr_valid_to` is left out.
  void CounterChanged(const Caller* caller, absl::string_view change, const std::string& client_id,
                      const std::string& counter_id, const std::string& counter_name,
                      const velmor::Time& qr_valid_to);

 private:
  // time, client, host, peer and caller, the common head of every line.
  std::string Head(absl::string_view event, const Caller* caller, const std::string& client_id);

  Context& site_;
  std::mutex mu_;
  std::map<std::string, std::string> last_polled_;  // client id -> transaction|state|result
};

// The attributes that `request` asks for, with their modes (1 requested, 2 requested to be
// retained), per document: "[DocumentName: portrait=1 family_name=2]".
std::string DescribeRequest(const TransactionRequest& request);

}  // namespace corvane
