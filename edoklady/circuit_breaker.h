// Fast failure while eDoklady is down: a circuit breaker in front of the road to eDoklady.
//
// Closed, every request goes on to the road below, and each answer is judged (JudgeCall; an
// answer slower than `slow_call` counts as a failure too). When at least `min_calls` requests
// ended within the last `window` and at least `failure_ratio` of them failed, the circuit
// opens: new requests fail at once with kHeldBack for a back-off, instead of piling up on an
// eDoklady that does not answer. After the back-off one request goes through as a probe
// (half open); the others are still held back. A probe answered in time closes the circuit;
// a failed one opens it again for twice the back-off (at most `max_backoff`). A probe still
// unanswered after the back-off lets one more probe through, so that a recovered eDoklady is
// noticed within a back-off even while an earlier probe waits for its deadline. Requests
// sent before the circuit opened and answered while it is open decide nothing.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edoklady/call_verdict.h"
#include "edoklady/edoklady.h"

namespace edoklady {

// The error of a request held back: of kind kUnavailable, marked as
// velmor::CallErrorKind::kEDokladyUnavailable, which the gateway passes on to the desktop.
// It starts with kHeldBackMarker, by which a desktop that predates the mark tells it from
// other failures.
inline constexpr char kHeldBackMarker[] = "eDoklady is slow or unavailable right now";
inline constexpr char kHeldBack[] =
    "eDoklady is slow or unavailable right now: most of the latest requests failed or timed out; "
    "the request was not sent";

enum class BreakerState { kClosed, kOpen, kHalfOpen };

// "closed", "open", "half_open".
std::string_view BreakerStateName(BreakerState state);

struct BreakerOptions {
  std::chrono::seconds window{10};
  int min_calls = 5;
  double failure_ratio = 0.5;
  std::chrono::milliseconds slow_call{5000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{4000};
};

// A change of state and why, as a log line says it.
struct BreakerChange {
  BreakerState from, to;
  std::string reason;
};

// What the breaker tells those who watch it (the log, the metrics).
class BreakerListener {
 public:
  virtual ~BreakerListener() = default;
  // Every change of state, in order, under the breaker's lock: it must be quick and must not
  // call the breaker.
  virtual void Changed(const BreakerChange& change) = 0;
  // A request held back; any thread, no lock of the breaker's held.
  virtual void HeldBack() = 0;
};

class CircuitBreaker final : public Transport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `road` and `listener` must outlive the breaker, and the breaker every request it passed
  // on. `now` is the clock the callers' deadlines are on (a test's stand-in moves with it).
  CircuitBreaker(const Transport& road, BreakerOptions options, BreakerListener& listener,
                 Clock now = std::chrono::steady_clock::now);

  // Thread-safe. A request held back gets its answer at once, on the calling thread.
  void apiCall(std::string_view path, std::string_view query, std::string_view method,
               const std::optional<std::string>& body, const CallBounds& bounds,
               ResponseCallback done) const override;

  BreakerState State() const;

 private:
  enum class Admission { kPass, kProbe, kHold };
  struct Bucket {
    int64_t second = -1;  // of the clock, since its epoch
    int calls = 0;
    int failures = 0;
  };

  Admission Admit() const;
  void Record(bool probe, CallVerdict verdict, std::chrono::steady_clock::duration took) const;
  void Change(BreakerState to, std::string reason) const;  // under mu_

  const Transport& road_;
  const BreakerOptions options_;
  BreakerListener& listener_;
  const Clock now_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  mutable BreakerState state_ = BreakerState::kClosed;
  mutable std::vector<Bucket> window_;  // one per second of the window, by second modulo size
  mutable std::chrono::milliseconds backoff_;
  mutable std::chrono::steady_clock::time_point next_probe_{};
};

}  // namespace edoklady
