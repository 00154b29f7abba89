// The verifications in the gateway's metrics: how many started and how many finished, by
// the state and result status of the transaction.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "monitor/metrics.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"

namespace corvane {

// Thread-safe. Counts corvane_verifications_total{event,state,result}: event "started" for
// every verification started, "finished" for the first poll answer after a client's start
// in a final state ("RESPONSE_RECEIVED", "FINISHED", "UNFINISHED", "CANCELED", "TIMEOUT",
// "FAILED"; later polls repeat it). The states and result statuses are eDoklady's texts when
// they are among those known, else "other"; "none" for no result status.
class VerificationMetrics {
 public:
  // `metrics` must outlive this object.
  explicit VerificationMetrics(Metrics& metrics);

  // A verification was started for `client_id`; `answer` is what the client got.
  void Started(const std::string& client_id, const Transaction& answer);
  // A poll for `client_id` got `answer`.
  void Polled(const std::string& client_id, const Transaction& answer);

 private:
  void Count(const char* event, const Transaction& answer);

  prometheus::Family<prometheus::Counter>& verifications_;
  std::mutex mu_;
  std::set<std::string> running_;  // clients with a verification started and not finished
};

}  // namespace corvane
