/*
 * Turns service events into one-line key=value records and sends them to the logger and, if there
 * is one, to the audit file. An event method builds its line from Head and its own fields, then
 * passes it to Write under the key that Source picks. Write cuts long lines and charges the
 * source's token bucket; a line without a token is counted, and a summary tells of the loss once
 * there is room. One mutex guards the last polled states and another the buckets with their
 * pending summaries; they are not held together, and neither is held while lines are emitted.
 */
#include "service/audit.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "verification/attributes.h"

namespace corvane {
namespace {

// A free text as one double-quoted token, so that a line stays one line of key=value.
std::string Quoted(absl::string_view text) {
  // CHexEscape turns quotes, backslashes, line breaks and non-printing bytes into escapes, so a"b
  // comes out as "a\"b" and a value cannot end its token or start a new line.
  return absl::StrCat("\"", absl::CHexEscape(text), "\"");
}

}  // namespace

// File and metrics may each be null. Drops are counted whenever there are metrics, while the
// archive gauges need both. `limits` is moved from, so the body has to read limits_.
Audit::Audit(Logger& logger, AuditFile* file, Metrics* metrics, Limits limits)
    : logger_(logger),
      file_(file),
      dropped_(metrics == nullptr
                   ? nullptr
                   : &metrics
                          ->Counter("corvane_audit_lines_dropped_total",
                                    "Audit lines dropped because their source wrote beyond its "
                                    "rate (each drop is told by one AUDIT lines dropped line)")
                          .Add({})),
      limits_(std::move(limits)) {
  if (file == nullptr || metrics == nullptr) return;
  prometheus::Gauge& at_risk =
      metrics
          ->Gauge("corvane_audit_unarchived_at_risk",
                  "1 while the next rotation of the audit file drops a file not yet archived")
          .Add({});
  prometheus::Counter& dropped =
      metrics
          ->Counter("corvane_audit_unarchived_dropped_total",
                    "Audit files that rotation dropped before they were archived")
          .Add({});
  // The callbacks hold references to series owned by the metrics, which must outlive the last call
  // the file makes to them.
  file->WatchArchive({limits_.retention, [&at_risk](bool risk) { at_risk.Set(risk ? 1 : 0); },
                      [&dropped] { dropped.Increment(); }});
}

// Gives one bracket per document with the attributes whose mode is 1 or 2, such as ["ID": name=1];
// other modes are left out. A document with none still shows as ["ID":], so a bare [] means no
// documents.
std::string DescribeRequest(const TransactionRequest& request) {
  const auto* descriptor = DocumentRequest::descriptor();
  const auto* reflection = DocumentRequest::GetReflection();
  std::string out;
  for (const DocumentRequest& doc : request.documents()) {
    absl::StrAppend(&out, "[", Quoted(doc.documentname()), ":");
    for (const velmor::Attribute& f : velmor::kAttributes) {
      // Fields are looked up by name at run time: every entry of kAttributes must name a singular
      // int32 field of DocumentRequest, or the reflection call aborts.
      const int32_t mode = reflection->GetInt32(doc, descriptor->FindFieldByName(f.field));
      if (mode == 1 || mode == 2) absl::StrAppend(&out, " ", f.attribute, "=", mode);
    }
    out += "]";
  }
  return out.empty() ? "[]" : out;
}

std::string Audit::Head(absl::string_view event, const Caller* caller, const std::string& client_id,
                        const std::string& host) {
  return absl::StrCat("AUDIT ", event, " time=", velmor::Time::Now().Format(),
                      " client=", Quoted(client_id), " host=", Quoted(host),
                      " peer=", caller == nullptr ? "-" : caller->Address(),
                      " caller=", Quoted(caller == nullptr ? "-" : caller->Name()));
}

// Picks the key for rate limiting. Callers whose name is "-" would otherwise all share one bucket,
// so they are told apart by client: for c1 the key is "client c1".
std::string Audit::Source(const Caller* caller, const std::string& client_id) {
  const std::string name = caller == nullptr ? "-" : caller->Name();
  return name != "-" ? name : absl::StrCat("client ", client_id);
}

// Call with rate_mu_ held. The result may be the shared "(others)" bucket instead of the source's
// own. With max_sources at 2 and both buckets in use, a third source creates "(others)" and later
// ones join it, so the map holds at most one entry more than the limit.
std::map<std::string, Audit::Bucket>::iterator Audit::Refilled(
    const std::string& source, std::chrono::steady_clock::time_point now) {
  auto found = buckets_.find(source);
  if (found == buckets_.end() && buckets_.size() >= limits_.max_sources) {
    // A full bucket that told its drops holds nothing worth keeping.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      // Buckets with untold drops are kept, so every name in pending_ still has its bucket; Write
      // relies on that when it calls at().
      Refill(it->second, now);
      it = it->second.tokens >= limits_.burst && it->second.dropped == 0 ? buckets_.erase(it)
                                                                         : std::next(it);
    }
    if (buckets_.size() >= limits_.max_sources) found = buckets_.find("(others)");
  }
  if (found == buckets_.end()) {
    const std::string& key = buckets_.size() < limits_.max_sources ? source : "(others)";
    // Starts full, which is also why the sweep may forget full buckets: a source that returns gets
    // the same state again.
    found = buckets_.try_emplace(key, Bucket{limits_.burst, now, 0, ""}).first;
  }
  Refill(found->second, now);
  return found;
}

// With burst 10 and 2 tokens a second, a bucket at 3 has 8 after 2.5 seconds and stops at 10 after
// 10. The steady clock keeps changes of the system time out of this.
void Audit::Refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.tokens = std::min(limits_.burst, bucket.tokens + seconds * limits_.per_second);
  bucket.refilled = now;
}

// Clears the count as it reports it, so the returned line must be emitted and the source taken out
// of pending_, or the drops go untold.
std::string Audit::Summary(const std::string& source, Bucket& bucket) {
  std::string line = absl::StrCat("AUDIT lines dropped time=", velmor::Time::Now().Format(),
                                  " source=", Quoted(source), " dropped=", bucket.dropped,
                                  " first=", bucket.first_dropped);
  bucket.dropped = 0;
  bucket.first_dropped.clear();
  return line;
}

void Audit::Write(const std::string& source, std::string line) {
  // The limit applies before the note is added: with a limit of 100, a line of 250 bytes becomes
  // its first 100 plus " truncated=250". The cut may fall inside a quoted value.
  if (line.size() > limits_.max_line_bytes) {
    const size_t whole = line.size();
    line.resize(limits_.max_line_bytes);
    absl::StrAppend(&line, " truncated=", whole);
  }
  // Lines are gathered under the lock and emitted after it, so a slow logger or disk does not hold
  // up other writers.
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(rate_mu_);
    const auto now = limits_.now();
    const auto source_bucket = Refilled(source, now);
    // Use the bucket's key from here on, not `source`: for a source in "(others)" the two differ,
    // and pending_ must hold names that exist in buckets_.
    const std::string& key = source_bucket->first;
    Bucket& bucket = source_bucket->second;
    if (bucket.tokens < 1) {
      // Only the first drop of a run sets the time and enters pending_; later ones just raise the
      // count.
      if (bucket.dropped++ == 0) {
        bucket.first_dropped = velmor::Time::Now().Format();
        pending_.insert(key);
      }
      if (dropped_ != nullptr) dropped_->Increment();
    } else {
      bucket.tokens -= 1;
      if (bucket.dropped > 0) {
        // The summary goes ahead of the new line, so the gap shows where it occurred. It costs no
        // extra token here.
        out.push_back(Summary(key, bucket));
        pending_.erase(key);
      }
      out.push_back(std::move(line));
    }
    // The drops of other sources that have room again.
    for (auto it = pending_.begin(); it != pending_.end();) {
      Bucket& other = buckets_.at(*it);
      Refill(other, now);
      // Also skips the current source if its line was just dropped. Summaries are sent only from
      // Write, so a count waits until some source writes again.
      if (other.tokens < 1) {
        ++it;
        continue;
      }
      // Here the summary pays with a token of the source it reports on.
      other.tokens -= 1;
      out.push_back(Summary(*it, other));
      it = pending_.erase(it);
    }
  }
  for (const std::string& l : out) Emit(l);
}

void Audit::Emit(const std::string& line) {
  logger_.Info(line);
  if (file_ != nullptr) file_->Append(line);
}

void Audit::VerificationStarted(const Caller& caller, const std::string& host,
                                const TransactionRequest& request, const Transaction& answer) {
  {
    // A new verification's states are logged even when they repeat the last one's (the
    // specimen mode gives every verification the same transaction id).
    std::lock_guard<std::mutex> lock(mu_);
    last_polled_.erase(request.clientid());
  }
  Write(Source(&caller, request.clientid()),
        absl::StrCat(Head("verification started", &caller, request.clientid(), host),
                     " transaction=", Quoted(answer.id()), " state=", Quoted(answer.state()),
                     " request=", DescribeRequest(request)));
}

void Audit::VerificationPolled(const Caller& caller, const std::string& client_id,
                               const std::string& host, const Transaction& answer) {
  const std::string now =
      absl::StrCat(answer.id(), "|", answer.state(), "|", answer.resultstatus());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A first poll finds an empty string, which cannot equal `now` with its two bars, so it is
    // always logged.
    std::string& last = last_polled_[client_id];
    if (last == now) return;
    // Stored before the line is written, so a state whose line the rate limit drops is not logged
    // again by the next poll.
    last = now;
  }
  Write(Source(&caller, client_id),
        absl::StrCat(Head("verification state", &caller, client_id, host),
                     " transaction=", Quoted(answer.id()), " state=", Quoted(answer.state()),
                     " result=", Quoted(answer.resultstatus()),
                     " documents=", answer.documents_size()));
}

// A null refusal means the transaction was adopted; otherwise its text becomes the reason and the
// event name changes with it.
void Audit::TransactionNamed(const Caller& caller, const std::string& client_id,
                             const std::string& host, const std::string& transaction,
                             const char* refusal) {
  std::string line =
      absl::StrCat(Head(refusal == nullptr ? "transaction adopted" : "transaction refused", &caller,
                        client_id, host),
                   " transaction=", Quoted(transaction));
  if (refusal != nullptr) absl::StrAppend(&line, " reason=", Quoted(refusal));
  Write(Source(&caller, client_id), std::move(line));
}

// The caller may be null: Head then prints "-" for peer and caller, and the rate is charged to the
// client's key.
void Audit::CounterChanged(const Caller* caller, const CounterChange& change) {
  std::string line = absl::StrCat(
      Head(absl::StrCat("counter ", change.change), caller, change.client_id, change.host),
      " counter=", Quoted(change.counter_id), " name=", Quoted(change.counter_name));
  if (!change.qr_valid_to.IsZero()) {
    absl::StrAppend(&line, " qr_valid_to=", change.qr_valid_to.Format());
  }
  Write(Source(caller, change.client_id), std::move(line));
}

void Audit::ClientDeleted(const Caller& caller, const std::string& client_id,
                          const std::string& host) {
  Write(Source(&caller, client_id), Head("client deleted", &caller, client_id, host));
}

void Audit::CertificateSet(const Caller& caller, const std::string& common_name) {
  // No client is involved, so callers without a name all share the key "client " with nothing
  // after it.
  Write(Source(&caller, ""), absl::StrCat(Head("certificate set", &caller, "", ""),
                                          " certificate=", Quoted(common_name)));
}

}  // namespace corvane
