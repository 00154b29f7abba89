// What one request tells of eDoklady's health, the one judgement behind the gateway's
// metering, its health check and its circuit breaker.
#pragma once

#include <chrono>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "edoklady/edoklady.h"

namespace edoklady {

enum class CallVerdict {
  // eDoklady answered: any HTTP status below 500, or a TLS alert by which it refused the
  // connection (eDoklady is there and quick; what it said is the caller's matter).
  kAnswered,
  // eDoklady did not answer in time or at all (no connection, a handshake or request time
  // limit, the caller's deadline reached while waiting), or answered with a status of 500 or
  // more.
  kFailed,
  // Tells nothing of eDoklady: the caller ended the request without an answer (not sent
  // because its deadline had passed, or cut off because it went away before its deadline), or
  // the request failed on this side (the client certificate, its signature, the settings).
  kNotJudged,
};

// Whether the caller ended a request sent at `start` within `bounds`, answered at `end`,
// without an answer: not sent because its deadline had passed, or cut off before its deadline
// because it went away. Asks `bounds.gone` when the request failed.
bool EndedByCaller(const absl::StatusOr<Response>& answer, const CallBounds& bounds,
                   std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point end);

// The verdict on a request sent at `start` within `bounds` whose answer came at `end`.
CallVerdict JudgeCall(const absl::StatusOr<Response>& answer, const CallBounds& bounds,
                      std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end);

// Marks set by the road on the errors it makes, for JudgeCall: a failure on this side of the
// connection, and a refusal by eDoklady's TLS server. The error's code and text stay.
absl::Status MarkLocalFailure(absl::Status error);
absl::Status MarkRefusal(absl::Status error);

}  // namespace edoklady
