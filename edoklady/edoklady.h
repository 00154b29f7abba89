// The client of the eDoklady central API: virtual service counters (with their QR codes)
// and server presentation transactions.
//
// Every call opens a fresh HTTPS connection (TLS 1.3 only, no session reuse,
// "Connection: close") that presents the client certificate of the configured provider,
// sends one request and reads the whole answer. Nothing is cached and nothing is retried.
//
// Errors: absl::Status values whose message is the text the callers match:
//   "name invalid length 1-40", "ID is empty", "unexpected response code: %d" (a counter
//   that no longer exists shows as "unexpected response code: 404", and that status alone
//   has the kind absl::StatusCode::kNotFound, which callers test), "TLS handshake
//   timeout" when the handshake outlasts its limit, "caller's deadline passed" (not sent) and
//   "call abandoned: the caller went away" for a caller's bounds, the transport's own text (a
//   failure inside the TLS handshake, such as "certificate not found" or "unsupported signature
//   scheme", is reported as that text), and JSON or time decoding errors. Nothing throws.
//
// Every operation takes the bounds of its caller (`CallBounds`), which each of its requests
// keeps; without them only the time limits of the settings apply.
//
// Thread safety: an `API` may be used by any number of threads at once, and its settings
// may be replaced while calls run (each call uses the settings it started with).
// `TVirtualService` and `TServerTransaction` are plain values: one object must not be used
// by two threads at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "http/response.h"
#include "mTLS/signer.h"
#include "velmor/rfc3339.h"
#include "verification/attributes.h"

namespace edoklady {

// The API's address when the environment does not name another.
inline constexpr char kDefaultBaseURL[] = "https://capi.edoklady.gov.cz";

// The time limits of one call.
struct Timeouts {
  std::chrono::milliseconds connect{30000};    // TCP connection
  std::chrono::milliseconds handshake{10000};  // TLS handshake, once connected
  std::chrono::milliseconds request{30000};    // the whole call, until the body is read
};

// What keeps one call shorter than its time limits: the moment the caller stops waiting for
// the answer, and whether the caller has gone away. A call past its deadline is not sent; a
// running one times out at the deadline, and ends (its connection closed) within a second
// after the caller went away. The default bounds nothing. A transport keeps its own copy.
struct CallBounds {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Null: the caller never goes away. Asked on the road's own thread, at least once a second
  // while the call runs: it must be thread-safe, quick, and must not block.
  std::function<bool()> gone;
};

// What every call reads. Immutable once made; replaced whole.
struct Settings {
  // https URL of the API, scheme and host (and port) only.
  std::string base_url = kDefaultBaseURL;
  // A PEM file of CA certificates trusted beside the system's pool (empty: none).
  std::string extra_ca_file;
  // The client certificate presented when the server asks for one (null: none).
  std::shared_ptr<const mtls::ClientCertificateProvider> provider;
  Timeouts timeouts;
};

// Settings with the base URL from CORVANE_EDOKLADY_URL (else the built-in one), the extra
// CA bundle from CORVANE_EDOKLADY_CA, and `provider`. CORVANE_EDOKLADY_TIMEOUTS_MS,
// "connect,handshake,request" in milliseconds, shortens the time limits for tests; a value
// that is not three positive numbers is ignored.
std::shared_ptr<const Settings> SettingsFromEnvironment(
    std::shared_ptr<const mtls::ClientCertificateProvider> provider);

// The header lines every call sends besides "Host" and "User-Agent"; a call with a body adds
// its content type.
inline constexpr std::array<const char*, 5> kRequestHeaders = {
    "Accept: application/json", "Connection: close", "Accept-Language: en-US",
    "Accept-Language: en", "Expect:"};

// One answer of the API.
using Response = velmor::http::Response;

// Receives the answer of one request, exactly once: on the road's own thread, or on the
// calling thread when the request ends before it is sent. It must not block.
using ResponseCallback = absl::AnyInvocable<void(absl::StatusOr<Response>) &&>;

// The road to the API as the operations below use it: one request, one answer, delivered to
// a callback so that no thread waits for it. `API` is the road over HTTPS; tests may give the
// operations another.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one request to `path` with the raw `query` (may be empty), within `bounds`, and
  // hands its answer to `done`. A `body` is sent, as JSON, only with "POST" and "PUT"; a POST
  // without one sends an empty body. The status is not judged here. Returns without waiting
  // for the answer; `done` may also run before it returns.
  virtual void apiCall(std::string_view path, std::string_view query, std::string_view method,
                       const std::optional<std::string>& body, const CallBounds& bounds,
                       ResponseCallback done) const = 0;
};

// The error of a call that the road ended because the `API` was destroyed.
inline constexpr char kRoadClosed[] = "eDoklady client stopped";

// The road to the API over HTTPS: holds the current settings and sends each request to
// their base URL.
//
// The requests of one `API` run on a few threads of its own (one per processor, at most
// four), each an event loop over libcurl's multi interface that serves any number of
// requests: a request holds no thread while it waits, only its connection, and the threads
// share the handshakes' CPU work. Each request still gets a fresh connection and a full TLS
// 1.3 handshake (no connection reuse, no session resumption) with the settings that were
// current when it was sent. `done` runs exactly once, on the thread of its request, never
// under a lock of the road's; it must not block and must not destroy the `API`. It may send
// further requests. Destroying the `API` ends the requests still running with kRoadClosed (of
// kind kUnavailable), after which their callbacks have run; a request sent while it is being
// destroyed gets the same error on the sending thread.
class API final : public Transport {
 public:
  explicit API(std::shared_ptr<const Settings> settings);
  ~API() override;
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  void SetSettings(std::shared_ptr<const Settings> settings);
  std::shared_ptr<const Settings> GetSettings() const;

  void apiCall(std::string_view path, std::string_view query, std::string_view method,
               const std::optional<std::string>& body, const CallBounds& bounds,
               ResponseCallback done) const override;

 private:
  class Loop;

  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;  // guarded by mu_
  // One per processor, at most kMaxLoops; requests go to them in turn.
  static constexpr unsigned kMaxLoops = 4;
  std::vector<std::unique_ptr<Loop>> loops_;
  mutable std::atomic<size_t> next_loop_{0};
};

// One requested attribute: its name ("family_name" ...) and whether the verifier keeps it.
struct ServerFlowDocumentRequestAttributes {
  std::string Name;
  bool IntentToRetain = false;
};

// One requested document.
struct ServerFlowDocumentRequest {
  std::string DocumentName;
  std::vector<ServerFlowDocumentRequestAttributes> Attributes;
};

// One obtained document; fields are empty (absent for the age flags) where the credential
// was not obtained. Portrait and signature are Base64 texts as the API gives them.
struct TServerTransactionResult {
  std::string DocumentName, Portait, FamilyName, GivenName, ResidentAddress, PersonalNumber,
      BirthDate, BirthPlace, Nationality, Sex, Signature, DocumentNumber, IssueDate, ExpiryDate,
      IssuingAuthority, ChangeOfData, OfficialRecords, MaritalStatus, Title;
  std::optional<bool> Age15, Age18, Age21, Age60, Age65;
};

// The member of TServerTransactionResult that holds each attribute of velmor::kAttributes,
// in the table's order: a text, or an optional boolean for an age flag.
using ResultMember = std::variant<std::string TServerTransactionResult::*,
                                  std::optional<bool> TServerTransactionResult::*>;
inline constexpr auto kResultMembers = std::to_array<ResultMember>({
    &TServerTransactionResult::Portait,
    &TServerTransactionResult::FamilyName,
    &TServerTransactionResult::GivenName,
    &TServerTransactionResult::ResidentAddress,
    &TServerTransactionResult::PersonalNumber,
    &TServerTransactionResult::BirthDate,
    &TServerTransactionResult::BirthPlace,
    &TServerTransactionResult::Nationality,
    &TServerTransactionResult::Sex,
    &TServerTransactionResult::Signature,
    &TServerTransactionResult::DocumentNumber,
    &TServerTransactionResult::IssueDate,
    &TServerTransactionResult::ExpiryDate,
    &TServerTransactionResult::IssuingAuthority,
    &TServerTransactionResult::ChangeOfData,
    &TServerTransactionResult::OfficialRecords,
    &TServerTransactionResult::MaritalStatus,
    &TServerTransactionResult::Title,
    &TServerTransactionResult::Age15,
    &TServerTransactionResult::Age18,
    &TServerTransactionResult::Age21,
    &TServerTransactionResult::Age60,
    &TServerTransactionResult::Age65,
});
static_assert(kResultMembers.size() == velmor::kAttributeCount);
static_assert(
    [] {
      for (size_t i = 0; i < velmor::kAttributeCount; ++i) {
        const bool flag = velmor::kAttributes[i].kind == velmor::AttributeKind::kAgeFlag;
        if (flag != std::holds_alternative<std::optional<bool> TServerTransactionResult::*>(
                        kResultMembers[i])) {
          return false;
        }
      }
      return true;
    }(),
    "age flags and only they are optional booleans");

// Receives the outcome of an operation that answers later, exactly once: on the road's own
// thread, or on the calling thread when the road answered at once (see ResponseCallback).
// It must not block.
template <typename T>
using Then = absl::AnyInvocable<void(absl::StatusOr<T>) &&>;

// One presentation transaction.
class TServerTransaction {
 public:
  TServerTransaction() = default;
  explicit TServerTransaction(std::string id) : ID(std::move(id)) {}

  std::string ID;
  std::string State;                    // the API's text, unchanged
  std::optional<velmor::Time> ValidTo;  // absent until the first successful Get
  std::string ResultStatus;             // empty until the result has been read
  std::vector<TServerTransactionResult> Results;

  // Refreshes ID, State and ValidTo; in state "RESPONSE_RECEIVED" also reads the result
  // (ResultStatus, Results replaced whole).
  absl::Status Get(const Transport& api, const CallBounds& bounds = {});
  // Get without waiting: `done` receives the refreshed copy of this transaction. `api` must
  // outlive the call, and whatever `bounds.gone` reads must live until `done` has run.
  void Get(const Transport& api, const CallBounds& bounds, Then<TServerTransaction> done) const;

 private:
  // Both Gets: `done` receives the outcome and a copy of this transaction refreshed as far
  // as the requests went (after a failed result read, with the state read before it).
  void Refresh(const Transport& api, const CallBounds& bounds,
               absl::AnyInvocable<void(absl::Status, TServerTransaction) &&> done) const;
};

// One virtual service counter.
struct TVirtualService {
  std::string ID;
  std::string Name;  // 1 to 40 bytes
  std::string QRCode;
  velmor::Time QRCodeValidTo;

  // Each operation comes twice: one waits for the API and changes this counter, the other
  // hands its outcome to `done` and changes nothing (`api` must outlive the call, and what
  // `bounds.gone` reads must live until `done` has run). On failure nothing changes.

  // Replaces the four fields from the API. "ID is empty" when ID is empty.
  absl::Status Get(const Transport& api, const CallBounds& bounds = {});
  // `done` receives the counter as the API reports it.
  void Get(const Transport& api, const CallBounds& bounds, Then<TVirtualService> done) const;
  // Deletes the counter (one the API does not know counts as deleted) and clears the fields.
  absl::Status Delete(const Transport& api, const CallBounds& bounds = {});
  void Delete(const Transport& api, const CallBounds& bounds,
              absl::AnyInvocable<void(absl::Status) &&> done) const;
  // Asks for a new QR code; QRCode and QRCodeValidTo take it.
  absl::Status RenewQRCode(const Transport& api, const CallBounds& bounds = {});
  // `done` receives this counter with the new QR code.
  void RenewQRCode(const Transport& api, const CallBounds& bounds,
                   Then<TVirtualService> done) const;
  // Requests a presentation at this counter; the transaction holds only its ID.
  absl::StatusOr<TServerTransaction> CreateServerTransaction(
      const Transport& api, const std::vector<ServerFlowDocumentRequest>& documents,
      const CallBounds& bounds = {}) const;
  void CreateServerTransaction(const Transport& api,
                               const std::vector<ServerFlowDocumentRequest>& documents,
                               const CallBounds& bounds, Then<TServerTransaction> done) const;
};

// The error of an answer whose status is not the one expected: "unexpected response code: %d",
// of the kind the status means: not found for 404 (the API's word for a counter or
// transaction it does not know), invalid argument for 400, unauthenticated for 401,
// permission denied for 403, resource exhausted for 429, unavailable for 500 and above (the
// API failing, as the circuit breaker judges it), else unknown.
absl::Status UnexpectedResponse(long status);

// The first page (at most 100) of the counters, in the API's order; waiting, or handed to
// `done`.
absl::StatusOr<std::vector<TVirtualService>> ListVirtualServices(const Transport& api,
                                                                 const CallBounds& bounds = {});
void ListVirtualServices(const Transport& api, const CallBounds& bounds,
                         Then<std::vector<TVirtualService>> done);
// Creates a counter named `name` (1 to 40 bytes); waiting, or handed to `done`.
absl::StatusOr<TVirtualService> CreateVirtualService(const Transport& api, std::string_view name,
                                                     const CallBounds& bounds = {});
void CreateVirtualService(const Transport& api, std::string_view name, const CallBounds& bounds,
                          Then<TVirtualService> done);

// The create and rename body: {"name":"..."} with only '"', '\' and control characters
// escaped.
std::string NameBody(std::string_view name);

// The answers' decoders under the operations: one body each into its record. A body that
// is not JSON, has a value of the wrong type or a time that is not RFC 3339 fails with the
// decoder's error and leaves the record as it was.
absl::StatusOr<TVirtualService> DecodeCounter(const std::string& body);
absl::StatusOr<std::vector<TVirtualService>> DecodeCounterList(const std::string& body);
// QRCode and QRCodeValidTo of `counter`.
absl::Status DecodeQRCode(const std::string& body, TVirtualService* counter);
// The new transaction's identifier.
absl::StatusOr<std::string> DecodePresentation(const std::string& body);
// ID, State and ValidTo of `tx`.
absl::Status DecodeTransaction(const std::string& body, TServerTransaction* tx);
// ResultStatus and Results of `tx`.
absl::Status DecodeResult(const std::string& body, TServerTransaction* tx);

}  // namespace edoklady
