#include "edoklady/edoklady.h"

#include <future>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "velmor/gojson.h"

namespace edoklady {
namespace {

constexpr char kCountersPath[] = "/integration/virtualServiceCounters";
constexpr char kCountersQuery[] = "size=100";
constexpr char kRequestPath[] = "/integration/presentation/server/requestPresentation";
constexpr char kTransactionsPath[] = "/integration/presentation/server/transactions/";
constexpr size_t kMaxNameBytes = 40;

absl::Status CheckName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    return absl::InvalidArgumentError("name invalid length 1-40");
  }
  return absl::OkStatus();
}

// The response of an operation that answers one counter, when the status is `expected`.
absl::StatusOr<TVirtualService> CounterResponse(const absl::StatusOr<Response>& r, long expected) {
  if (!r.ok()) return r.status();
  if (r->status != expected) return UnexpectedResponse(r->status);
  return DecodeCounter(r->body);
}

std::string CounterPath(const std::string& id) { return absl::StrCat(kCountersPath, "/", id); }

}  // namespace

absl::Status UnexpectedResponse(long status) {
  // Callers recognise a 404 by kind (absl::IsNotFound); the text is the same as for any
  // other unexpected status.
  std::string text = absl::StrFormat("unexpected response code: %d", status);
  if (status == 404) return absl::NotFoundError(std::move(text));
  return absl::UnknownError(std::move(text));
}

std::string NameBody(std::string_view name) {
  std::string out = "{\"name\":\"";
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

absl::StatusOr<Response> CallAndWait(const Transport& road, std::string_view path,
                                     std::string_view query, std::string_view method,
                                     const std::optional<std::string>& body,
                                     const CallBounds& bounds) {
  std::promise<absl::StatusOr<Response>> answer;
  std::future<absl::StatusOr<Response>> got = answer.get_future();
  road.apiCall(path, query, method, body, bounds,
               [&answer](absl::StatusOr<Response> r) { answer.set_value(std::move(r)); });
  return got.get();
}

absl::StatusOr<std::vector<TVirtualService>> ListVirtualServices(const Transport& api,
                                                                 const CallBounds& bounds) {
  auto r = CallAndWait(api, kCountersPath, kCountersQuery, "GET", std::nullopt, bounds);
  if (!r.ok()) return r.status();
  if (r->status != 200) return UnexpectedResponse(r->status);
  return DecodeCounterList(r->body);
}

absl::StatusOr<TVirtualService> CreateVirtualService(const Transport& api, std::string_view name,
                                                     const CallBounds& bounds) {
  if (absl::Status s = CheckName(name); !s.ok()) return s;
  return CounterResponse(
      CallAndWait(api, kCountersPath, kCountersQuery, "POST", NameBody(name), bounds), 201);
}

absl::Status TVirtualService::Get(const Transport& api, const CallBounds& bounds) {
  if (ID.empty()) return absl::InvalidArgumentError("ID is empty");
  auto vs =
      CounterResponse(CallAndWait(api, CounterPath(ID), "", "GET", std::nullopt, bounds), 200);
  if (!vs.ok()) return vs.status();
  *this = *std::move(vs);
  return absl::OkStatus();
}

absl::Status TVirtualService::Delete(const Transport& api, const CallBounds& bounds) {
  if (ID.empty()) return absl::InvalidArgumentError("ID is empty");
  auto r = CallAndWait(api, CounterPath(ID), "", "DELETE", std::nullopt, bounds);
  if (!r.ok()) return r.status();
  if (r->status != 200 && r->status != 404) return UnexpectedResponse(r->status);
  *this = TVirtualService();
  return absl::OkStatus();
}

absl::Status TVirtualService::RenewQRCode(const Transport& api, const CallBounds& bounds) {
  if (ID.empty()) return absl::InvalidArgumentError("ID is empty");
  auto r = CallAndWait(api, CounterPath(ID) + "/generateQrCode", "", "POST", std::nullopt, bounds);
  if (!r.ok()) return r.status();
  if (r->status != 200) return UnexpectedResponse(r->status);
  return DecodeQRCode(r->body, this);
}

absl::StatusOr<TServerTransaction> TVirtualService::CreateServerTransaction(
    const Transport& api, const std::vector<ServerFlowDocumentRequest>& documents,
    const CallBounds& bounds) const {
  velmor::OrderedJson docs = velmor::OrderedJson::array();
  for (const ServerFlowDocumentRequest& d : documents) {
    // A document without any requested attribute goes out with "attributes" null; only
    // the list of documents itself is an empty array when there is none.
    velmor::OrderedJson attrs = nullptr;
    for (const ServerFlowDocumentRequestAttributes& a : d.Attributes) {
      attrs.push_back({{"name", a.Name}, {"intentToRetain", a.IntentToRetain}});
    }
    docs.push_back({{"documentName", d.DocumentName}, {"attributes", std::move(attrs)}});
  }
  const velmor::OrderedJson request = {{"virtualServiceCounterId", ID},
                                       {"requestDocuments", std::move(docs)}};
  auto r = CallAndWait(api, kRequestPath, "", "POST", velmor::JsonCompact(request), bounds);
  if (!r.ok()) return r.status();
  if (r->status != 201) return UnexpectedResponse(r->status);
  auto id = DecodePresentation(r->body);
  if (!id.ok()) return id.status();
  return TServerTransaction(*std::move(id));
}

absl::Status TServerTransaction::Get(const Transport& api, const CallBounds& bounds) {
  std::promise<absl::Status> answer;
  std::future<absl::Status> got = answer.get_future();
  Refresh(api, bounds, [this, &answer](absl::Status s, TServerTransaction refreshed) {
    *this = std::move(refreshed);
    answer.set_value(std::move(s));
  });
  return got.get();
}

void TServerTransaction::Get(const Transport& api, const CallBounds& bounds,
                             Then<TServerTransaction> done) const {
  Refresh(api, bounds, [done = std::move(done)](absl::Status s, TServerTransaction tx) mutable {
    if (!s.ok()) return std::move(done)(std::move(s));
    std::move(done)(std::move(tx));
  });
}

void TServerTransaction::Refresh(
    const Transport& api, const CallBounds& bounds,
    absl::AnyInvocable<void(absl::Status, TServerTransaction) &&> done) const {
  std::string path = kTransactionsPath + ID;
  api.apiCall(
      path, "", "GET", std::nullopt, bounds,
      [&api, bounds, path, tx = *this, done = std::move(done)](absl::StatusOr<Response> r) mutable {
        absl::Status s = !r.ok()            ? r.status()
                         : r->status != 200 ? UnexpectedResponse(r->status)
                                            : DecodeTransaction(r->body, &tx);
        if (!s.ok() || tx.State != "RESPONSE_RECEIVED") {
          return std::move(done)(std::move(s), std::move(tx));
        }
        api.apiCall(
            path + "/result", "", "GET", std::nullopt, bounds,
            [tx = std::move(tx), done = std::move(done)](absl::StatusOr<Response> r) mutable {
              absl::Status s = !r.ok()            ? r.status()
                               : r->status != 200 ? UnexpectedResponse(r->status)
                                                  : DecodeResult(r->body, &tx);
              std::move(done)(std::move(s), std::move(tx));
            });
      });
}

}  // namespace edoklady
