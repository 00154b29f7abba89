/*
 * Wraps the road to eDoklady so that a request passes through unchanged while its operation,
 * outcome and duration are recorded when the answer comes back. The path is reduced to a name from
 * a fixed table before it becomes a label, so identifiers stay out of the metrics. The completion
 * callback first observes the duration, then tells the health, and hands the response on last.
 * CircuitReport stands beside that path: it turns the breaker's notifications into log lines, a
 * gauge and a counter.
 */
#include "service/metered_transport.h"

#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "edoklady/call_verdict.h"

namespace corvane {
namespace {

// The requests the eDoklady client makes; "*" stands for one identifier.
struct Route {
  std::string_view method;
  std::string_view path;
  // Points at a string literal, so the view that EDokladyOperationOf returns stays valid for the
  // life of the program.
  std::string_view operation;
};
// No request fits two entries: the method, the number of segments or a fixed segment tells them
// apart, so the order of the table does not matter.
constexpr Route kRoutes[] = {
    {"GET", "/integration/virtualServiceCounters", "list_counters"},
    {"POST", "/integration/virtualServiceCounters", "create_counter"},
    {"GET", "/integration/virtualServiceCounters/*", "get_counter"},
    {"DELETE", "/integration/virtualServiceCounters/*", "delete_counter"},
    {"POST", "/integration/virtualServiceCounters/*/generateQrCode", "renew_qr_code"},
    {"POST", "/integration/presentation/server/requestPresentation", "request_presentation"},
    {"GET", "/integration/presentation/server/transactions/*", "get_transaction"},
    {"GET", "/integration/presentation/server/transactions/*/result", "get_result"},
};

// The leading slash gives an empty first segment on both sides:
// "/integration/virtualServiceCounters/k1" splits into four parts and can fit only a pattern of
// four.
bool PathMatches(std::string_view pattern, std::string_view path) {
  const std::vector<std::string> want = absl::StrSplit(std::string(pattern), '/');
  const std::vector<std::string> got = absl::StrSplit(std::string(path), '/');
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    // A star takes one segment that is not empty, so the empty last segment left by a trailing
    // slash does not pass for an identifier.
    if (want[i] == "*" ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view EDokladyOperationOf(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && PathMatches(route.path, path)) return route.operation;
  }
  return "other";
}

std::string_view EDokladyOutcomeOf(const absl::StatusOr<edoklady::Response>& response) {
  if (!response.ok()) return "no_answer";
  const long status = response->status;
  // The tests run downwards, so the next one sees only 400 to 499; what falls to the end is below
  // 200 or from 300 to 399, such as 302.
  if (status >= 500) return "server_error";
  if (status >= 400) return "client_error";
  if (status >= 200 && status < 300) return "ok";
  return "other_status";
}

MeteredTransport::MeteredTransport(const edoklady::Transport& road, Metrics& metrics,
                                   EDokladyHealth& health)
    : road_(road),
      seconds_(metrics.Histogram("corvane_edoklady_call_duration_seconds",
                                 "Requests to eDoklady by operation and outcome, in seconds")),
      health_(health) {}

void MeteredTransport::apiCall(std::string_view path, std::string_view query,
                               std::string_view method, const std::optional<std::string>& body,
                               const edoklady::CallBounds& bounds,
                               edoklady::ResponseCallback done) const {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The callback captures these references and not `this`, so it needs the metrics and the health
  // to be alive when the answer comes, but not this object.
  prometheus::Family<prometheus::Histogram>& seconds = seconds_;
  EDokladyHealth& health = health_;
  // `method` and `path` are views whose text may be gone when the answer comes, so the operation
  // is worked out now and kept as a string, and `bounds` is copied.
  road_.apiCall(
      path, query, method, body, bounds,
      [&seconds, &health, start, bounds, operation = std::string(EDokladyOperationOf(method, path)),
       done = std::move(done)](absl::StatusOr<edoklady::Response> response) mutable {
        const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now();
        // Needs the response, so it must come before the response is moved on below.
        const bool abandoned = edoklady::EndedByCaller(response, bounds, start, end);
        const std::string_view outcome = abandoned ? "abandoned" : EDokladyOutcomeOf(response);
        seconds
            .Add({{"operation", operation}, {"outcome", std::string(outcome)}},
                 Metrics::LatencyBuckets())
            .Observe(std::chrono::duration<double>(end - start).count());
        // A 404 is told as a success and a 503 as a failure: what counts is whether eDoklady is
        // working, not whether the request was a good one.
        if (!abandoned) health.ReportCall(outcome != "no_answer" && outcome != "server_error");
        // Last, because it gives the response away; by the time the caller goes on, the metrics
        // and the health already include this request.
        std::move(done)(std::move(response));
      });
}

CircuitReport::CircuitReport(Logger& logger, Metrics& metrics)
    : logger_(logger),
      state_(metrics.Gauge("corvane_edoklady_circuit_state",
                           "State of the circuit breaker in front of eDoklady: 1 for the current "
                           "one of closed, open, half_open")),
      held_back_(metrics
                     .Counter("corvane_edoklady_requests_held_back_total",
                              "Requests to eDoklady failed at once because it is slow or "
                              "unavailable")
                     .Add({})) {
  // Creates the three series at once, so the page shows closed at 1 and the others at 0 before the
  // first change.
  for (auto s : {edoklady::BreakerState::kClosed, edoklady::BreakerState::kOpen,
                 edoklady::BreakerState::kHalfOpen}) {
    state_.Add({{"state", std::string(edoklady::BreakerStateName(s))}})
        .Set(s == edoklady::BreakerState::kClosed ? 1 : 0);
  }
}

void CircuitReport::Changed(const edoklady::BreakerChange& change) {
  // The old state is cleared first, so a page read between the two steps shows no state at 1
  // rather than two.
  state_.Add({{"state", std::string(edoklady::BreakerStateName(change.from))}}).Set(0);
  state_.Add({{"state", std::string(edoklady::BreakerStateName(change.to))}}).Set(1);
  const std::string line =
      absl::StrCat("eDoklady circuit ", std::string(edoklady::BreakerStateName(change.from)),
                   " -> ", std::string(edoklady::BreakerStateName(change.to)), ": ", change.reason);
  if (change.to == edoklady::BreakerState::kOpen) {
    logger_.Warning(line);
  } else {
    logger_.Info(line);
  }
}

void CircuitReport::HeldBack() { held_back_.Increment(); }

}  // namespace corvane
