/*
 * Turns the outcome of one request into a verdict on eDoklady. An error may carry an origin
 * payload, set by the Mark functions and read first by JudgeCall; an error with neither mark is
 * judged by the caller's bounds and the times of sending and ending.
 */
#include "edoklady/call_verdict.h"

#include "absl/strings/cord.h"

namespace edoklady {
namespace {

constexpr char kOrigin[] = "type.velmor/edoklady.ErrorOrigin";
constexpr char kLocal[] = "local";
constexpr char kRefused[] = "refused";

absl::Status Mark(absl::Status error, const char* origin) {
  if (!error.ok()) error.SetPayload(kOrigin, absl::Cord(origin));
  return error;
}

}  // namespace

absl::Status MarkLocalFailure(absl::Status error) { return Mark(std::move(error), kLocal); }
absl::Status MarkRefusal(absl::Status error) { return Mark(std::move(error), kRefused); }

bool EndedByCaller(const absl::StatusOr<Response>& answer, const CallBounds& bounds,
                   std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point end) {
  // With a deadline at 100 ms, a start at 100 counts as not sent. A request sent earlier that
  // fails at 100 or later is not put down to `gone`.
  return !answer.ok() &&
         (start >= bounds.deadline || (end < bounds.deadline && bounds.gone && bounds.gone()));
}

CallVerdict JudgeCall(const absl::StatusOr<Response>& answer, const CallBounds& bounds,
                      std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point end) {
  if (answer.ok()) return answer->status >= 500 ? CallVerdict::kFailed : CallVerdict::kAnswered;
  const auto origin = answer.status().GetPayload(kOrigin);
  // An unmarked error gives an empty optional, which equals neither Cord and so falls through to
  // the bounds.
  if (origin == absl::Cord(kLocal)) return CallVerdict::kNotJudged;
  if (origin == absl::Cord(kRefused)) return CallVerdict::kAnswered;
  return EndedByCaller(answer, bounds, start, end) ? CallVerdict::kNotJudged : CallVerdict::kFailed;
}

}  // namespace edoklady
