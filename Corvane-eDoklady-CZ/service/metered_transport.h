// The road to eDoklady as the service layer hands it to the backend: every request goes on
// to the road below, and its operation, outcome and duration are counted on the way, and
// whether eDoklady answered is told to the health of the eDoklady side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "edoklady/circuit_breaker.h"
#include "edoklady/edoklady.h"
#include "monitor/health.h"
#include "monitor/metrics.h"

namespace corvane {

// The operation of a request to eDoklady by its method and path, from a fixed set
// ("list_counters", "create_counter", "get_counter", "delete_counter", "renew_qr_code",
// "request_presentation", "get_transaction", "get_result"); "other" for any other request.
std::string_view EDokladyOperationOf(std::string_view method, std::string_view path);

// How a request ended: "ok" (status 2xx), "client_error" (4xx), "server_error" (5xx and
// above), "other_status" (any other status) or "no_answer" (no status at all: no connection,
// a failed handshake, a timeout).
std::string_view EDokladyOutcomeOf(const absl::StatusOr<edoklady::Response>& response);

// Thread-safe, as the road below is. Each request is observed in the histogram
// corvane_edoklady_call_duration_seconds{operation,outcome} and reported to the eDoklady
// side's health: eDoklady's answer, whatever its status below 500, is a call that succeeded.
// A request that its caller ended without an answer (not sent because the caller's deadline
// had passed, or cancelled by a caller that went away before its deadline) has the outcome
// "abandoned" and tells the health nothing; one that outlasted the caller's deadline is one
// eDoklady did not answer.
class MeteredTransport final : public edoklady::Transport {
 public:
  // `road`, `metrics` and `health` must outlive this object.
  MeteredTransport(const edoklady::Transport& road, Metrics& metrics, EDokladyHealth& health);

  void apiCall(std::string_view path, std::string_view query, std::string_view method,
               const std::optional<std::string>& body, const edoklady::CallBounds& bounds,
               edoklady::ResponseCallback done) const override;

 private:
  const edoklady::Transport& road_;
  prometheus::Family<prometheus::Histogram>& seconds_;
  EDokladyHealth& health_;
};

// What the eDoklady circuit breaker tells, told on: a log line on each change of state (a
// warning when requests start being held back, else information), the state in the gauge
// corvane_edoklady_circuit_state{state} (1 for the current state, 0 for the others), and the
// requests held back in the counter corvane_edoklady_requests_held_back_total. Thread-safe;
// `logger` and `metrics` must outlive it.
class CircuitReport final : public edoklady::BreakerListener {
 public:
  CircuitReport(Logger& logger, Metrics& metrics);
  void Changed(const edoklady::BreakerChange& change) override;
  void HeldBack() override;

 private:
  Logger& logger_;
  prometheus::Family<prometheus::Gauge>& state_;
  prometheus::Counter& held_back_;
};

}  // namespace corvane
