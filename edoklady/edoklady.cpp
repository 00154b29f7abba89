/*
 * Turns each operation on counters and transactions into requests over a Transport, checks the
 * status of the answer and decodes its body. The callback forms do the work; the waiting forms run
 * them under velmor::Wait, and those that change their object store the outcome in it. A bad name
 * or an empty ID is reported through the same callback as a failed answer. Reading a transaction
 * can take two requests, the second sent from the callback of the first.
 */
#include "edoklady/edoklady.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "velmor/gojson.h"
#include "velmor/wait.h"

namespace edoklady {
namespace {

constexpr char kCountersPath[] = "/integration/virtualServiceCounters";
constexpr char kCountersQuery[] = "size=100";
constexpr char kRequestPath[] = "/integration/presentation/server/requestPresentation";
constexpr char kTransactionsPath[] = "/integration/presentation/server/transactions/";
constexpr size_t kMaxNameBytes = 40;

absl::Status CheckName(std::string_view name) {
  // The limit counts bytes, not letters: 21 two-byte UTF-8 letters make 42 bytes and are refused.
  if (name.empty() || name.size() > kMaxNameBytes) {
    return absl::InvalidArgumentError("name invalid length 1-40");
  }
  return absl::OkStatus();
}

// The response of an operation that answers one counter, when the status is `expected`.
absl::StatusOr<TVirtualService> CounterResponse(const absl::StatusOr<Response>& r, long expected) {
  if (!r.ok()) return r.status();
  // The transport passes on any status as a success, so it must be judged here before the body is
  // taken for a counter.
  if (r->status != expected) return UnexpectedResponse(r->status);
  return DecodeCounter(r->body);
}

std::string CounterPath(const std::string& id) { return absl::StrCat(kCountersPath, "/", id); }

}  // namespace

absl::Status UnexpectedResponse(long status) {
  // Callers recognise a 404 by kind (absl::IsNotFound), and the desktop application the kind
  // of the others; the text is the same for every unexpected status.
  absl::StatusCode code = absl::StatusCode::kUnknown;
  // The conditions do not overlap, so their order does not matter: 429 stays below the 500 test,
  // 503 becomes kUnavailable, and 302, or a 200 where 201 was expected, stays kUnknown.
  if (status == 400) code = absl::StatusCode::kInvalidArgument;
  if (status == 401) code = absl::StatusCode::kUnauthenticated;
  if (status == 403) code = absl::StatusCode::kPermissionDenied;
  if (status == 404) code = absl::StatusCode::kNotFound;
  if (status == 429) code = absl::StatusCode::kResourceExhausted;
  if (status >= 500) code = absl::StatusCode::kUnavailable;
  return absl::Status(code, absl::StrFormat("unexpected response code: %d", status));
}

std::string NameBody(std::string_view name) {
  std::string out = "{\"name\":\"";
  // The bytes must be read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative, pass the test for c < 0x20 and be escaped. As 195 it is copied unchanged.
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += absl::StrFormat("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"}";
  return out;
}

namespace {

// Replaces `*target` by the outcome, when it is one.
template <typename T>
absl::Status Take(absl::StatusOr<T> outcome, T* target) {
  // Returning before the assignment is what leaves the caller's object untouched on failure.
  if (!outcome.ok()) return outcome.status();
  *target = *std::move(outcome);
  return absl::OkStatus();
}

// The one counter a request answers with status `expected`, handed to `done`.
ResponseCallback CounterAnswer(long expected, Then<TVirtualService> done) {
  // The lambda is mutable because running `done` consumes it, which a const capture would not
  // allow; the callback can therefore be used only once.
  return [expected, done = std::move(done)](absl::StatusOr<Response> r) mutable {
    std::move(done)(CounterResponse(r, expected));
  };
}

}  // namespace

void ListVirtualServices(const Transport& api, const CallBounds& bounds,
                         Then<std::vector<TVirtualService>> done) {
  api.apiCall(kCountersPath, kCountersQuery, "GET", std::nullopt, bounds,
              [done = std::move(done)](absl::StatusOr<Response> r) mutable {
                // Each failure returns right after running `done`, so that it runs once on every
                // path.
                if (!r.ok()) return std::move(done)(r.status());
                if (r->status != 200) return std::move(done)(UnexpectedResponse(r->status));
                std::move(done)(DecodeCounterList(r->body));
              });
}

absl::StatusOr<std::vector<TVirtualService>> ListVirtualServices(const Transport& api,
                                                                 const CallBounds& bounds) {
  // The three arguments select the callback overload, so this does not call itself. The captured
  // references stay valid because this frame lasts until the wait ends. Calling a waiting form on
  // the road's own thread could block the very loop that has to deliver the answer.
  return velmor::Wait<absl::StatusOr<std::vector<TVirtualService>>>(
      [&](auto done) { ListVirtualServices(api, bounds, std::move(done)); });
}

void CreateVirtualService(const Transport& api, std::string_view name, const CallBounds& bounds,
                          Then<TVirtualService> done) {
  // A refused name ends here: `done` runs on the calling thread, before the return, and no request
  // is sent.
  if (absl::Status s = CheckName(name); !s.ok()) return std::move(done)(std::move(s));
  // NameBody copies the name into its own string and the callback does not hold the view, so the
  // name is read only during this call.
  api.apiCall(kCountersPath, kCountersQuery, "POST", NameBody(name), bounds,
              CounterAnswer(201, std::move(done)));
}

absl::StatusOr<TVirtualService> CreateVirtualService(const Transport& api, std::string_view name,
                                                     const CallBounds& bounds) {
  return velmor::Wait<absl::StatusOr<TVirtualService>>(
      [&](auto done) { CreateVirtualService(api, name, bounds, std::move(done)); });
}

void TVirtualService::Get(const Transport& api, const CallBounds& bounds,
                          Then<TVirtualService> done) const {
  // With an empty ID the path would end in "/" and name no single counter.
  if (ID.empty()) return std::move(done)(absl::InvalidArgumentError("ID is empty"));
  api.apiCall(CounterPath(ID), "", "GET", std::nullopt, bounds,
              CounterAnswer(200, std::move(done)));
}

absl::Status TVirtualService::Get(const Transport& api, const CallBounds& bounds) {
  // The whole counter is replaced, ID and Name included, and only once the answer has been
  // decoded.
  return Take(velmor::Wait<absl::StatusOr<TVirtualService>>(
                  [&](auto done) { Get(api, bounds, std::move(done)); }),
              this);
}

void TVirtualService::Delete(const Transport& api, const CallBounds& bounds,
                             absl::AnyInvocable<void(absl::Status) &&> done) const {
  if (ID.empty()) return std::move(done)(absl::InvalidArgumentError("ID is empty"));
  api.apiCall(CounterPath(ID), "", "DELETE", std::nullopt, bounds,
              [done = std::move(done)](absl::StatusOr<Response> r) mutable {
                if (!r.ok()) return std::move(done)(r.status());
                // A 404 counts as success, so deleting the same counter again, for instance after
                // a lost answer, does not fail.
                if (r->status != 200 && r->status != 404) {
                  return std::move(done)(UnexpectedResponse(r->status));
                }
                std::move(done)(absl::OkStatus());
              });
}

absl::Status TVirtualService::Delete(const Transport& api, const CallBounds& bounds) {
  const absl::Status s =
      velmor::Wait<absl::Status>([&](auto done) { Delete(api, bounds, std::move(done)); });
  // After success the ID is empty, so a further Get or Delete on this object reports "ID is
  // empty". After a failure the ID stays and the deletion can be tried again.
  if (s.ok()) *this = TVirtualService();
  return s;
}

void TVirtualService::RenewQRCode(const Transport& api, const CallBounds& bounds,
                                  Then<TVirtualService> done) const {
  if (ID.empty()) return std::move(done)(absl::InvalidArgumentError("ID is empty"));
  // The callback works on its own copy of the counter, since this object may be gone when the
  // answer arrives. The decoder sets only the two QR code fields, so ID and Name come from that
  // copy.
  api.apiCall(CounterPath(ID) + "/generateQrCode", "", "POST", std::nullopt, bounds,
              [counter = *this, done = std::move(done)](absl::StatusOr<Response> r) mutable {
                if (!r.ok()) return std::move(done)(r.status());
                if (r->status != 200) return std::move(done)(UnexpectedResponse(r->status));
                if (absl::Status s = DecodeQRCode(r->body, &counter); !s.ok()) {
                  return std::move(done)(std::move(s));
                }
                std::move(done)(std::move(counter));
              });
}

absl::Status TVirtualService::RenewQRCode(const Transport& api, const CallBounds& bounds) {
  return Take(velmor::Wait<absl::StatusOr<TVirtualService>>(
                  [&](auto done) { RenewQRCode(api, bounds, std::move(done)); }),
              this);
}

void TVirtualService::CreateServerTransaction(
    const Transport& api, const std::vector<ServerFlowDocumentRequest>& documents,
    const CallBounds& bounds, Then<TServerTransaction> done) const {
  // Made an array explicitly, so that an empty list of documents goes out as [] and not as null.
  velmor::OrderedJson docs = velmor::OrderedJson::array();
  for (const ServerFlowDocumentRequest& d : documents) {
    // A document without any requested attribute goes out with "attributes" null; only
    // the list of documents itself is an empty array when there is none.
    velmor::OrderedJson attrs = nullptr;
    for (const ServerFlowDocumentRequestAttributes& a : d.Attributes) {
      // The first push_back turns the null into an array; later ones append to it.
      attrs.push_back({{"name", a.Name}, {"intentToRetain", a.IntentToRetain}});
    }
    docs.push_back({{"documentName", d.DocumentName}, {"attributes", std::move(attrs)}});
  }
  const velmor::OrderedJson request = {{"virtualServiceCounterId", ID},
                                       {"requestDocuments", std::move(docs)}};
  // The body is built in full before sending and the callback holds no reference to `documents`,
  // so the caller may release the list after the return.
  api.apiCall(kRequestPath, "", "POST", velmor::JsonCompact(request), bounds,
              [done = std::move(done)](absl::StatusOr<Response> r) mutable {
                if (!r.ok()) return std::move(done)(r.status());
                if (r->status != 201) return std::move(done)(UnexpectedResponse(r->status));
                absl::StatusOr<std::string> id = DecodePresentation(r->body);
                if (!id.ok()) return std::move(done)(id.status());
                // Only the ID is set here; State stays empty and ValidTo absent until a Get reads
                // them.
                std::move(done)(TServerTransaction(*std::move(id)));
              });
}

absl::StatusOr<TServerTransaction> TVirtualService::CreateServerTransaction(
    const Transport& api, const std::vector<ServerFlowDocumentRequest>& documents,
    const CallBounds& bounds) const {
  return velmor::Wait<absl::StatusOr<TServerTransaction>>(
      [&](auto done) { CreateServerTransaction(api, documents, bounds, std::move(done)); });
}

absl::Status TServerTransaction::Get(const Transport& api, const CallBounds& bounds) {
  // Unlike the callback form, this one stores the refreshed copy even on failure. If the state was
  // read but the result was not, the object holds the new State and ValidTo beside its earlier
  // Results, and the error is returned.
  return velmor::Wait<absl::Status>([&](auto done) {
    Refresh(api, bounds,
            [this, done = std::move(done)](absl::Status s, TServerTransaction refreshed) mutable {
              *this = std::move(refreshed);
              // Must come after the assignment, because `done` releases the waiting thread, which
              // may then read or destroy this object.
              std::move(done)(std::move(s));
            });
  });
}

void TServerTransaction::Get(const Transport& api, const CallBounds& bounds,
                             Then<TServerTransaction> done) const {
  Refresh(api, bounds, [done = std::move(done)](absl::Status s, TServerTransaction tx) mutable {
    // A partly refreshed copy is dropped here; the caller receives only the error.
    if (!s.ok()) return std::move(done)(std::move(s));
    std::move(done)(std::move(tx));
  });
}

void TServerTransaction::Refresh(
    const Transport& api, const CallBounds& bounds,
    absl::AnyInvocable<void(absl::Status, TServerTransaction) &&> done) const {
  std::string path = kTransactionsPath + ID;
  // `api` is captured by reference for the second request, so it must outlive the first answer.
  // The bounds are copied, and their deadline is a point in time shared by both requests: with 10
  // seconds allowed and 4 spent on the first, 6 remain for the second.
  api.apiCall(
      path, "", "GET", std::nullopt, bounds,
      [&api, bounds, path, tx = *this, done = std::move(done)](absl::StatusOr<Response> r) mutable {
        // The order of the tests matters: the answer may be read only when there is one, and the
        // body decoded only for a 200.
        absl::Status s = !r.ok()            ? r.status()
                         : r->status != 200 ? UnexpectedResponse(r->status)
                                            : DecodeTransaction(r->body, &tx);
        // The status is tested as well as the state because `tx` began as a copy: after a failed
        // request it may still hold "RESPONSE_RECEIVED" from an earlier Get.
        if (!s.ok() || tx.State != "RESPONSE_RECEIVED") {
          return std::move(done)(std::move(s), std::move(tx));
        }
        // `tx` and `done` move into the second callback, which alone finishes the operation from
        // here on.
        api.apiCall(
            path + "/result", "", "GET", std::nullopt, bounds,
            [tx = std::move(tx), done = std::move(done)](absl::StatusOr<Response> r) mutable {
              absl::Status s = !r.ok()            ? r.status()
                               : r->status != 200 ? UnexpectedResponse(r->status)
                                                  : DecodeResult(r->body, &tx);
              // On failure `tx` still goes out, carrying the state read by the first request.
              std::move(done)(std::move(s), std::move(tx));
            });
      });
}

}  // namespace edoklady
