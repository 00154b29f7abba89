/*
 * Puts a request through two gates, the bound on waiting requests and then the circuit, and either
 * refuses it on the spot or passes it to the road with a callback wrapped round the caller's. That
 * callback feeds the verdict and the time taken back into the state, gives up the request's place
 * and only then answers the caller. State, window and back-off change under `mu_`, while the count
 * of waiting requests is an atomic outside it. Each increment of that count needs one decrement,
 * or the bound fills up for good.
 */
#include "edoklady/circuit_breaker.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"
#include "velmor/call_error_kind.h"

namespace edoklady {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

int64_t SecondOf(steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view BreakerStateName(BreakerState state) {
  switch (state) {
    case BreakerState::kClosed:
      return "closed";
    case BreakerState::kOpen:
      return "open";
    case BreakerState::kHalfOpen:
      return "half_open";
  }
  return "closed";
}

// The window gets at least one bucket, since Record takes the second modulo its size and a size of
// 0 would divide by zero.
CircuitBreaker::CircuitBreaker(const Transport& road, BreakerOptions options,
                               BreakerListener& listener, Clock now)
    : road_(road),
      options_(options),
      listener_(listener),
      now_(std::move(now)),
      window_(static_cast<size_t>(std::max<int64_t>(options.window.count(), 1))),
      backoff_(options.first_backoff) {}

void CircuitBreaker::apiCall(std::string_view path, std::string_view query, std::string_view method,
                             const std::optional<std::string>& body, const CallBounds& bounds,
                             ResponseCallback done) const {
  const auto refuse = [this, &done](const char* why) {
    listener_.HeldBack();
    std::move(done)(velmor::WithCallErrorKind(absl::UnavailableError(why),
                                              velmor::CallErrorKind::kEDokladyUnavailable));
  };
  // Counted before it is admitted, so that a probe is never let through only to be refused.
  if (in_flight_.fetch_add(1, std::memory_order_relaxed) >= options_.max_in_flight) {
    // `fetch_add` gave the count before this request: with a bound of 3, counts 0 to 2 pass and 3
    // is refused, its own increment taken back.
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    refuse(kTooManyWaiting);
    return;
  }
  const Admission admission = Admit();
  if (admission == Admission::kHold) {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    refuse(kHeldBack);
    return;
  }
  const steady_clock::time_point start = now_();
  // `bounds` is copied into the callback, because the answer may come after the caller's reference
  // has gone.
  road_.apiCall(path, query, method, body, bounds,
                [this, start, bounds, probe = admission == Admission::kProbe,
                 done = std::move(done)](absl::StatusOr<Response> answer) mutable {
                  const steady_clock::time_point end = now_();
                  Record(probe, JudgeCall(answer, bounds, start, end), end - start);
                  const bool trim = Ended();
                  // The breaker may be gone once `done` has run.
                  std::move(done)(std::move(answer));
                  if (trim) malloc_trim(0);
                });
}

// The decrement that finds 1 belongs to the last waiting request. This takes `mu_` itself, so it
// must run after Record has released it.
bool CircuitBreaker::Ended() const {
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // Never per request: trimming costs a fraction of a millisecond each time.
  std::lock_guard lock(mu_);
  const steady_clock::time_point now = now_();
  if (now < next_trim_) return false;
  next_trim_ = now + options_.trim_interval;
  return true;
}

CircuitBreaker::Admission CircuitBreaker::Admit() const {
  std::lock_guard lock(mu_);
  if (state_ == BreakerState::kClosed) return Admission::kPass;
  const steady_clock::time_point now = now_();
  if (now < next_probe_) return Admission::kHold;
  // Another probe only after a back-off, even while this one waits for its answer.
  next_probe_ = now + backoff_;
  if (state_ == BreakerState::kOpen) {
    Change(BreakerState::kHalfOpen, "one request goes through to test whether eDoklady answers");
  }
  return Admission::kProbe;
}

// Only a closed circuit fills the window; in the other states only a probe's answer counts, and it
// sets the state directly.
void CircuitBreaker::Record(bool probe, CallVerdict verdict, steady_clock::duration took) const {
  if (verdict == CallVerdict::kNotJudged) {
    if (probe) {
      std::lock_guard lock(mu_);
      next_probe_ = std::min(next_probe_, now_());  // it tested nothing: the next one may go
    }
    return;
  }
  const bool failed = verdict == CallVerdict::kFailed || took > options_.slow_call;
  const auto took_ms = std::chrono::duration_cast<milliseconds>(took).count();
  std::lock_guard lock(mu_);
  const steady_clock::time_point now = now_();
  if (state_ != BreakerState::kClosed) {
    if (!probe) return;  // sent before the circuit opened
    if (failed) {
      backoff_ = std::min(backoff_ * 2, options_.max_backoff);
      next_probe_ = now + backoff_;
      // A second probe can fail after the first has already reopened the circuit: the back-off
      // doubles again, but there is no change to tell.
      if (state_ == BreakerState::kHalfOpen) {
        Change(BreakerState::kOpen,
               absl::StrFormat("the test request %s after %d ms; requests held back for %d ms",
                               verdict == CallVerdict::kFailed ? "failed" : "was answered slowly",
                               took_ms, backoff_.count()));
      }
      return;
    }
    // Failures from before the opening may still lie within the window and could reopen the
    // circuit too soon.
    for (Bucket& b : window_) b = Bucket();
    backoff_ = options_.first_backoff;
    Change(BreakerState::kClosed,
           absl::StrFormat("eDoklady answered the test request in %d ms", took_ms));
    return;
  }
  const int64_t second = SecondOf(now);
  Bucket& bucket = window_[static_cast<size_t>(second) % window_.size()];
  // With 10 buckets, seconds 3600 and 3610 share bucket 0, so stale counts are dropped before the
  // new call is added.
  if (bucket.second != second) bucket = Bucket{second, 0, 0};
  ++bucket.calls;
  bucket.failures += failed ? 1 : 0;
  int calls = 0, failures = 0;
  for (const Bucket& b : window_) {
    // Buckets not reused since still hold old counts: at second 3610 only 3601 to 3610 are summed.
    if (b.second > second - static_cast<int64_t>(window_.size())) {
      calls += b.calls;
      failures += b.failures;
    }
  }
  // At a ratio of 0.5, 5 failures of 11 calls (below 5.5) keep the circuit closed and 5 of 10 open
  // it.
  if (calls < options_.min_calls ||
      failures < options_.failure_ratio * static_cast<double>(calls)) {
    return;
  }
  backoff_ = options_.first_backoff;
  next_probe_ = now + backoff_;
  Change(BreakerState::kOpen,
         absl::StrFormat("%d of the last %d requests in %d s failed, timed out or took longer than "
                         "%d ms; requests held back for %d ms",
                         failures, calls, options_.window.count(), options_.slow_call.count(),
                         backoff_.count()));
}

void CircuitBreaker::Change(BreakerState to, std::string reason) const {
  const BreakerState from = state_;
  state_ = to;
  listener_.Changed({from, to, std::move(reason)});
}

BreakerState CircuitBreaker::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace edoklady
