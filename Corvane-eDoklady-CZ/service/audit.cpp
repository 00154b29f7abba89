/*
 * Turns verifications, counter changes, deletions and certificate switches into single lines of
 * text. Each event method puts its own fields after the common head and passes the line to Write,
 * which sends it to the log and the optional file. Starts and polls share a per-client memory of
 * the last logged state: a start clears it, and a poll writes only when its answer differs. The
 * mutex guards that memory alone and is released before the line is written.
 */
#include "service/audit.h"

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "velmor/attributes.h"

namespace corvane {
namespace {

// A free text as one double-quoted token, so that a line stays one line of key=value.
std::string Quoted(absl::string_view text) {
  // The escape turns a quote into \" and a line break into \n, and writes non-ASCII bytes in hex,
  // so a value can neither end its token early nor start a new line.
  return absl::StrCat("\"", absl::CHexEscape(text), "\"");
}

}  // namespace

std::string DescribeRequest(const TransactionRequest& request) {
  const auto* descriptor = DocumentRequest::descriptor();
  const auto* reflection = DocumentRequest::GetReflection();
  std::string out;
  for (const DocumentRequest& doc : request.documents()) {
    absl::StrAppend(&out, "[", Quoted(doc.documentname()), ":");
    for (const velmor::Attribute& f : velmor::kAttributes) {
      // The lookup goes by name, so each entry of kAttributes must name an int32 field of
      // DocumentRequest; a name that is not found would pass a null descriptor on to GetInt32.
      const int32_t mode = reflection->GetInt32(doc, descriptor->FindFieldByName(f.field));
      // Other modes are left out, so a document "ID" that asks for nothing appears as ["ID":].
      if (mode == 1 || mode == 2) absl::StrAppend(&out, " ", f.attribute, "=", mode);
    }
    out += "]";
  }
  return out.empty() ? "[]" : out;
}

std::string Audit::Head(absl::string_view event, const Caller* caller, const std::string& client_id,
                        const std::string& host) {
  // Without a caller both places show a dash, so every line keeps the same keys.
  return absl::StrCat("AUDIT ", event, " time=", velmor::Time::Now().Format(),
                      " client=", Quoted(client_id), " host=", Quoted(host),
                      " peer=", caller == nullptr ? "-" : caller->Address(),
                      " caller=", Quoted(caller == nullptr ? "-" : caller->Name()));
}

void Audit::Write(const std::string& line) {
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
  Write(absl::StrCat(Head("verification started", &caller, request.clientid(), host),
                     " transaction=", Quoted(answer.id()), " state=", Quoted(answer.state()),
                     " request=", DescribeRequest(request)));
}

void Audit::VerificationPolled(const Caller& caller, const std::string& client_id,
                               const std::string& host, const Transaction& answer) {
  // Joins the three compared values into one string, so a change in any of them counts as a new
  // state.
  const std::string now =
      absl::StrCat(answer.id(), "|", answer.state(), "|", answer.resultstatus());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A client with no entry gets an empty string here. The joined text contains at least its two
    // bars, so the first poll after a start is logged even if its values are all empty.
    std::string& last = last_polled_[client_id];
    // Compared and replaced under one lock, so of two simultaneous polls with the same answer only
    // one writes a line.
    if (last == now) return;
    last = now;
  }
  Write(absl::StrCat(Head("verification state", &caller, client_id, host),
                     " transaction=", Quoted(answer.id()), " state=", Quoted(answer.state()),
                     " result=", Quoted(answer.resultstatus()),
                     " documents=", answer.documents_size()));
}

void Audit::CounterChanged(const Caller* caller, const CounterChange& change) {
  std::string line = absl::StrCat(
      Head(absl::StrCat("counter ", change.change), caller, change.client_id, change.host),
      " counter=", Quoted(change.counter_id), " name=", Quoted(change.counter_name));
  if (!change.qr_valid_to.IsZero()) {
    absl::StrAppend(&line, " qr_valid_to=", change.qr_valid_to.Format());
  }
  Write(line);
}

void Audit::ClientDeleted(const Caller& caller, const std::string& client_id,
                          const std::string& host) {
  Write(Head("client deleted", &caller, client_id, host));
}

void Audit::CertificateSet(const Caller& caller, const std::string& common_name) {
  // The switch concerns no workstation, so client and host are written as empty quoted values.
  Write(
      absl::StrCat(Head("certificate set", &caller, "", ""), " certificate=", Quoted(common_name)));
}

}  // namespace corvane
