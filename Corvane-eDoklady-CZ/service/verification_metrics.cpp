/*
 * Turns transactions into counts of verifications started and finished. A start puts the client in
 * a set of running ones; the first poll in a final state takes it out and counts the end, so
 * repeated polls add nothing. State and result pass through lists of known texts before they
 * become labels, which bounds the number of series.
 */
#include "service/verification_metrics.h"

#include <array>
#include <string_view>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 2> kWaitingStates = {"OPEN", "WAITING_FOR_RESPONSE"};
constexpr std::array<std::string_view, 6> kFinalStates = {
    "RESPONSE_RECEIVED", "FINISHED", "UNFINISHED", "CANCELED", "TIMEOUT", "FAILED"};
constexpr std::array<std::string_view, 4> kResults = {"SUCCESS", "UNTRUSTED", "EXPIRED",
                                                      "MISSING_DATA"};

template <size_t N>
bool Among(const std::array<std::string_view, N>& known, std::string_view text) {
  for (std::string_view k : known) {
    if (k == text) return true;
  }
  return false;
}

std::string StateLabel(const std::string& state) {
  return Among(kWaitingStates, state) || Among(kFinalStates, state) ? state : "other";
}

// An empty result is told apart from an unknown one: "" gives "none", "ABC" gives "other".
std::string ResultLabel(const std::string& result) {
  if (result.empty()) return "none";
  return Among(kResults, result) ? result : "other";
}

}  // namespace

VerificationMetrics::VerificationMetrics(Metrics& metrics)
    : verifications_(metrics.Counter("corvane_verifications_total",
                                     "Verifications started and finished, by state and result")) {}

void VerificationMetrics::Count(const char* event, const Transaction& answer) {
  verifications_
      .Add({{"event", event},
            {"state", StateLabel(answer.state())},
            {"result", ResultLabel(answer.resultstatus())}})
      .Increment();
}

void VerificationMetrics::Started(const std::string& client_id, const Transaction& answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second start before the first has ended is counted too, but the set keeps one entry, so
    // one end follows.
    running_.insert(client_id);
  }
  Count("started", answer);
}

void VerificationMetrics::Polled(const std::string& client_id, const Transaction& answer) {
  if (!Among(kFinalStates, answer.state())) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Testing and removing in one step under the lock lets just one of two simultaneous polls
    // count the end.
    if (running_.erase(client_id) == 0) return;
  }
  Count("finished", answer);
}

}  // namespace corvane
