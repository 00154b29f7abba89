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
//
// Whatever the state, at most `max_in_flight` requests wait for eDoklady at once: each holds
// a connection, its TLS state and the gateway call behind it, and a request beyond the bound
// fails at once with kTooManyWaiting instead of growing the memory towards the unit's limit.
// When the last waiting request has ended, the heap's free memory is given back to the system
// (at most once every `trim_interval`), so that what a brownout took does not stay.
#pragma once

#include <atomic>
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
// The error of a request beyond the bound on requests waiting for eDoklady: as kHeldBack.
inline constexpr char kTooManyWaiting[] =
    "eDoklady is slow or unavailable right now: too many requests are waiting for its answers; "
    "the request was not sent";

// The most requests that wait for eDoklady at once. A waiting request costs the gateway
// 115-130 KiB (measured at a stalled eDoklady; about 83 KiB of it the connection's TLS and
// HTTP state, the rest the desktop's call): 2,048 of them are about 260 MiB beside the
// gateway's 90 MiB with 100,000 desktops, well inside the unit's 512 MiB, and their sockets
// beside the gateway's 4,096 connections stay inside its 8,192 descriptors.
inline constexpr int kMaxInFlight = 2048;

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
  int max_in_flight = kMaxInFlight;
  std::chrono::seconds trim_interval{5};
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
  // A request held back, by the circuit or by the bound on waiting requests; any thread, no
  // lock of the breaker's held.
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
  // Requests passed on to the road whose answer has not come yet.
  int InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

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
  // One waiting request fewer. True when it was the last and the heap's free memory is to be
  // given back now.
  bool Ended() const;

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
  mutable std::chrono::steady_clock::time_point next_trim_{};

  mutable std::atomic<int> in_flight_{0};
};

}  // namespace edoklady
