// The audit trail of verifications and counters: one information line per verification
// start, per change of a verification's state, per counter change, per removed client and
// per switch of the eDoklady certificate, per transaction a heartbeat names for adoption, each
// beginning with "AUDIT " and naming the time, the workstation (client id and host name), the
// caller and what was asked for or changed. The lines never carry a citizen's data: no shared
// value, only attribute names, request modes, states and identifiers of transactions and counters.
// Each line goes to the log and to the audit trail's own file (common/audit_file.h).
//
// No caller decides how much of the trail it fills: a line is at most
// Limits::max_line_bytes long, and each source (the caller's certificate, else the client id
// it names) writes at most Limits::burst lines at once and Limits::per_second lines a second
// after that. What a source writes beyond its rate is dropped and told by one line,
// "AUDIT lines dropped ... source=... dropped=N first=TIME", written when the source has
// room again, and counted in corvane_audit_lines_dropped_total.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "absl/strings/string_view.h"
#include "backend/backend.h"
#include "common/audit_file.h"
#include "common/logger.h"
#include "monitor/metrics.h"
#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "service/caller.h"
#include "velmor/rfc3339.h"

namespace corvane {

// Thread-safe. The caller names the workstation's host name as it read it; the audit reads
// nothing itself.
class Audit {
 public:
  struct Limits {
    size_t max_line_bytes = 4096;  // a longer line is cut there and ends in " truncated=N"
    // An honest workstation writes a handful of lines per verification, a verification a
    // minute at a busy counter: 60 at once and one every 6 s leave it far from its rate.
    double burst = 60;
    double per_second = 1.0 / 6;
    // The sources remembered at once; a source whose bucket is full again is forgotten
    // first, and past this many the newcomers share one bucket.
    size_t max_sources = 4096;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // How long the lines are kept: a rotated file with younger lines must be archived
    // before rotation drops it (AuditFile::ArchiveWatch).
    std::chrono::seconds retention = std::chrono::hours(24 * 365);
  };

  // Every line goes to `logger` and, when given, to `file`; dropped lines are counted in
  // `metrics` when given, and with both the file's archive is watched (metrics
  // corvane_audit_unarchived_at_risk and corvane_audit_unarchived_dropped_total). All three
  // must outlive the audit.
  Audit(Logger& logger, AuditFile* file, Metrics* metrics, Limits limits);
  explicit Audit(Logger& logger, AuditFile* file = nullptr)
      : Audit(logger, file, nullptr, Limits()) {}

  // A transaction was opened for the request's client (at `host`); `answer` is what the
  // client got.
  void VerificationStarted(const Caller& caller, const std::string& host,
                           const TransactionRequest& request, const Transaction& answer);
  // A poll's answer for `client_id` (at `host`): logged when its transaction, state or
  // result status differs from the last one logged for that client since its last
  // verification started (polls repeat the same answer).
  void VerificationPolled(const Caller& caller, const std::string& client_id,
                          const std::string& host, const Transaction& answer);
  // The heartbeat of `client_id` (at `host`) named `transaction`, a verification started
  // at another gateway: "transaction adopted" when the client's record took it (`refusal`
  // null), else "transaction refused" with the reason.
  void TransactionNamed(const Caller& caller, const std::string& client_id, const std::string& host,
                        const std::string& transaction, const char* refusal);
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
  // Who a line is counted against: the caller's certificate, else the client id.
  static std::string Source(const Caller* caller, const std::string& client_id);
  // Writes `line` unless `source` is beyond its rate.
  void Write(const std::string& source, std::string line);
  void Emit(const std::string& line);

  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
    uint64_t dropped = 0;
    std::string first_dropped;  // the time of the first line dropped since the last summary
  };
  // The source's bucket (or the shared one when too many are remembered), refilled up to
  // `now` (under rate_mu_).
  std::map<std::string, Bucket>::iterator Refilled(const std::string& source,
                                                   std::chrono::steady_clock::time_point now);
  void Refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const;
  // The summary line of `bucket`'s drops, which are then forgotten (under rate_mu_).
  static std::string Summary(const std::string& source, Bucket& bucket);

  Logger& logger_;
  AuditFile* const file_;
  prometheus::Counter* const dropped_;
  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, std::string> last_polled_;  // client id -> transaction|state|result
  std::mutex rate_mu_;
  std::map<std::string, Bucket> buckets_;  // guarded by rate_mu_
  std::set<std::string> pending_;          // sources with drops not yet told; by rate_mu_
};

// The attributes that `request` asks for, with their modes (1 requested, 2 requested to be
// retained), per document: "[DocumentName: portrait=1 family_name=2]".
std::string DescribeRequest(const TransactionRequest& request);

}  // namespace corvane
